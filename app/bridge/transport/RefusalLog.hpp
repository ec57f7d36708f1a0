#pragma once

// Writes refusals to the log without letting a flood of them flood it: the first refusal of a
// burst is written at once, in full; the ones after it are counted by kind, and each interval
// that counted some ends with one summary line ("57 more refusals in the last 10 s: Host 50,
// Origin 7"). An interval without any ends the burst, so the next refusal is written in full
// again. A scanner or a page retrying in a loop so costs a line per interval, and the first
// line still says what is going on.
//
// Who calls it: the server's connections for the requests they refuse (any kind of refusal:
// the kind is the summary's word for it); the server at its stop, which writes what is still
// counted. Lives on the server's io_context thread, and is owned through a shared_ptr (its
// timer acts only while it lives).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/transport/GuardedTimer.hpp"

namespace orlix::bridge {

class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
  public:
    using Writer = std::function<void(std::string_view line)>;
    using Counter = std::function<void(std::string_view kind)>;

    // `write` gets each line (the bridge's warning log, or a test's list); `count`, when given,
    // each refusal's kind as it is recorded (the bridge's metrics).
    RefusalLog(const boost::asio::any_io_executor& executor, std::chrono::milliseconds interval,
               Writer write, Counter count = nullptr);

    // One refusal of `kind` ("Host", "Origin", …), described by `line`.
    void record(std::string_view kind, std::string_view line);
    // Writes what is counted and ends the burst.
    void flush();

  private:
    void intervalEnded();
    void writeSummary();

    GuardedTimer timer_;
    const std::chrono::milliseconds interval_;
    const Writer write_;
    const Counter count_;
    // Refusals counted since the last line, by kind in the order they first came.
    std::vector<std::pair<std::string, std::size_t>> counts_;
    bool inBurst_ = false;
};

}  // namespace orlix::bridge
