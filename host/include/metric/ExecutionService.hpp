#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "alm/CallDeclarations.hpp"
#include "alm/ProjectScopedService.hpp"

namespace metric::detail {
class BoundedJsonLines;
}

// The stand-in execution service: a long-running, cancellable analysis of an artifact, and
// what it knows of the runs in progress and the runs that ended. Calls and events:
// docs/services.md. Lookup: alm/ProjectScopedService.hpp.
//
// Threads: "runAnalysis" runs on the worker pool's long-work lane, so that however many
// analyses run or wait, the general lane's calls (and cancellation) are still answered; the
// other calls run on the general lane. The lane is as wide as the process's cores: a run
// queued behind busy workers is listed as "queued" with its place in the lane's line (every
// project's runs share it) and announced by "analysisQueued"; it starts in turn. The tables of
// running and ended runs have their own lock; events are emitted outside it.
namespace metric {

class ExecutionService : public alm::ProjectScopedService {
  public:
    static std::shared_ptr<ExecutionService> get(
        const std::shared_ptr<alm::ProjectServicePlatform>& platform, bool create);

    // How many ended runs the project's history keeps (the oldest go first).
    static constexpr std::size_t keptRuns = 1000;
    // The history's file in the project folder.
    static constexpr const char* historyFile = "dashboard/runs.jsonl";

    explicit ExecutionService(const alm::ProjectServicePlatform& platform);
    ~ExecutionService() override;
    ustring getServiceConnectorID() const override { return u"ExecutionService"; }
    // Its calls, and which of them a view page may make (alm/CallDeclarations.hpp).
    static std::span<const alm::DeclaredCall> declaredCalls();
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;
    void scheduleServiceCall(std::shared_ptr<alm::IServiceConnector> self, const std::string& name,
                             const alm::JsonType& args, ServiceCallback callback,
                             std::shared_ptr<alm::OperationStatus> operationStatus) override;

    // Test hook, process-wide, so that a test can keep analyses running without a clock:
    // while runs are held, every run waits before its first step until they are released, its
    // operation is cancelled, or the host stops. Any thread.
    static void holdRuns(bool held);
    // How many runs wait at the hold now.
    static std::size_t heldRuns();

  private:
    struct Run {
        std::string operationId;
        std::string artifactId;
        long long steps = 0;
        long long stepMillis = 0;
        std::int64_t startedAt = 0;                     // ms since the Unix epoch
        std::chrono::steady_clock::time_point started;  // for the duration, whatever the clock
        double percent = 0;
        // What it runs with: {"steps", "stepMillis", "thresholds", "configurationVersion",
        // "layoutVersion", "startedBy"}.
        alm::JsonType settings;
    };
    class RunRecord;

    // Queues a run on the long-work lane, announcing it when it has to wait for a worker.
    void scheduleAnalysis(std::shared_ptr<alm::IServiceConnector> self, const std::string& name,
                          const alm::JsonType& args, ServiceCallback callback,
                          std::shared_ptr<alm::OperationStatus> operationStatus);
    alm::JsonType runAnalysis(const alm::JsonType& args,
                              const std::shared_ptr<alm::OperationStatus>& operation);
    // The started run, from its first step to its end.
    alm::JsonType performRun(const Run& run, RunRecord& record,
                             const std::shared_ptr<alm::OperationStatus>& operation);
    void emitFailure(const Run& run, const std::string& error) noexcept;
    alm::JsonType runningAnalyses() const;
    alm::JsonType analysisRuns(const alm::JsonType& args) const;

    mutable std::mutex runsMutex_;
    std::uint64_t lastRun_ = 0;
    std::map<std::uint64_t, Run> running_;  // by start order
    const std::unique_ptr<detail::BoundedJsonLines> ended_;
};

}  // namespace metric
