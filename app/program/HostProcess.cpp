#include "HostProcess.hpp"

#include <chrono>

#include "alm/GlobalProjectFactory.hpp"
#include "alm/utils/LogOutputs.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "orlix/host/MainThread.hpp"
#include "orlix/host/Runtime.hpp"
#include "shutdown/ShutdownRegistry.hpp"

namespace orlix::program {

HostProcess::HostProcess() : HostProcess(alm::utils::LineFormat::Text) {}

HostProcess::HostProcess(alm::utils::LineFormat format) {
    orlix::host::start();
    auto output = alm::utils::makeStderrOutput(format);
    output->setMinimumLevel(alm::utils::LogLevel::INFO);
    alm::utils::LoggerConfig::initialize().addOutput(output);
    logOutput_ = output;
}

HostProcess::~HostProcess() {
    alm::GlobalProjectFactory::get()->closeAllProjects();
    orlix::host::stop();
    alm::utils::LoggerConfig::shutdown();
}

void HostProcess::notifyExit() {
    ShutdownRegistry::NotifyExit();
    // What the notified objects queued runs now, and what that queues in turn, within a bound:
    // a shutdown function that keeps queueing work must not keep the program from ending.
    auto& mainThread = orlix::host::MainThread::instance();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mainThread.runPending() != 0 && std::chrono::steady_clock::now() < deadline) {
    }
}

}  // namespace orlix::program
