#pragma once

#include <memory>

namespace alm::utils {
class LoggerConfig;
enum class LineFormat;
}  // namespace alm::utils

// The stand-in host for the life of one command, on the calling thread (which becomes the
// host's main thread).
//
// The constructor starts the host and its logging (records of level INFO and above to standard
// error, as text lines or JSON objects). notifyExit() is the host's exit as a module sees it: the
// shutdown registry notifies its objects, and the main-thread work they queue (the module's
// shutdown function) runs. The destructor stops the host: no host thread is left running.
namespace orlix::program {

class HostProcess {
  public:
    HostProcess();
    explicit HostProcess(alm::utils::LineFormat format);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void notifyExit();

  private:
    std::shared_ptr<void> logOutput_;
};

}  // namespace orlix::program
