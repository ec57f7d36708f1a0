#include "metric/ExecutionService.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "BoundedJsonLines.hpp"
#include "Journal.hpp"
#include "ProjectData.hpp"
#include "Thresholds.hpp"
#include "alm/OperationStatus.hpp"
#include "metric/data/ResultService.hpp"
#include "orlix/host/Runtime.hpp"
#include "orlix/host/WorkerPool.hpp"
#include "runtime/HostLog.hpp"

namespace metric {

using alm::JsonType;
using foundation::core::except::Exception;

namespace {

// With both defaults a run takes about one second: 10 steps of 100 ms.
constexpr long long defaultSteps = 10;
constexpr long long defaultStepMillis = 100;
// Also roughly bounds how late a waiting run notices a cancellation or a host stop.
constexpr auto pollInterval = std::chrono::milliseconds(5);

// Whether the run is to end now: its operation cancelled, or the host stopping (which must not
// wait for a long analysis).
bool shouldEnd(const std::shared_ptr<alm::OperationStatus>& operation) {
    return (operation && operation->isCancelled()) || !orlix::host::isRunning();
}

// Tells a stop from a plain cancellation once shouldEnd() has returned true. It is not a test of
// whether to go on, since a cancelled operation that is not stopping gives false.
bool endsForStop(const std::shared_ptr<alm::OperationStatus>& operation) {
    return (operation && operation->isStopping()) || !orlix::host::isRunning();
}

// Waits one analysis step, polling for its end every few milliseconds. False when the run is
// to end.
bool waitStep(const std::shared_ptr<alm::OperationStatus>& operation,
              std::chrono::milliseconds step) {
    // The deadline is fixed once, so inexact sleeps do not add up: a 100 ms step polls about
    // twenty times and still ends near 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + step;
    for (;;) {
        // Tested before the deadline, so that even a step of 0 ms notices a cancellation.
        if (shouldEnd(operation)) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return true;
        }
        // The last sleep is cut to the time left: with 2 ms to go it asks for 2 ms, not 5.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, pollInterval));
    }
}

// The test hold (see holdRuns()).
struct RunHold {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    // Counts the runs inside wait(). With no hold set, a run passes through and is counted only
    // for that moment.
    std::size_t waiting = 0;

    static RunHold& instance() {
        static RunHold hold;
        return hold;
    }

    // False when the run is to end instead.
    bool wait(const std::shared_ptr<alm::OperationStatus>& operation) {
        std::unique_lock lock(mutex);
        ++waiting;
        while (held && !shouldEnd(operation)) {
            // A timed wait, because cancelling an operation does not notify this condition
            // variable; the loop has to look for itself.
            released.wait_for(lock, pollInterval);
        }
        --waiting;
        // Asked again because the loop also ends when the hold is lifted, and the run may have
        // been cancelled by then.
        return !shouldEnd(operation);
    }
};

std::int64_t millisecondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

constexpr auto longWork = orlix::host::WorkerPool::Lane::LongWork;

// The runs that wait for a worker of the long-work lane, every project's (the lane is the
// process's), by their ticket in the lane's line. A run enters when its call is queued behind
// busy workers and leaves when it starts. One whose operation is cancelled while it waits is
// no longer listed from then on; its call is answered without running when its turn comes, and
// it is forgotten once the lane has taken it.
class WaitingRuns {
  public:
    struct Entry {
        const void* service = nullptr;  // whose list shows it; compared, never followed
        std::weak_ptr<alm::OperationStatus> operation;
        std::string operationId;
        std::string artifactId;
        std::int64_t queuedAt = 0;  // ms since the Unix epoch
        bool announced = false;     // its "analysisQueued" is out
    };
    struct Listed {
        long long position;
        Entry entry;
    };

    static WaitingRuns& instance() {
        static WaitingRuns runs;
        return runs;
    }

    // Takes the run of that lane ticket, at that place in the lane's line, into the line;
    // answers its position (1: the next to start). Called under the pool's lock, so that the
    // run cannot start before.
    long long enter(std::uint64_t ticket, std::size_t place, Entry entry) {
        std::lock_guard lock(mutex_);
        forgetTaken();
        entries_.insert_or_assign(ticket, std::move(entry));
        return std::max(static_cast<long long>(place) - cancelledBefore(ticket), 1LL);
    }

    // The run's "analysisQueued" is out: it may start.
    void announced(std::uint64_t ticket) {
        {
            std::lock_guard lock(mutex_);
            if (const auto found = entries_.find(ticket); found != entries_.end()) {
                found->second.announced = true;
            }
        }
        announcedChanged_.notify_all();
    }

    // The run of that lane ticket starts: once its "analysisQueued" is out (so that the events
    // come in order), it leaves the line. Nothing for a run that never waited (ticket 0 too).
    void start(std::uint64_t ticket) {
        std::unique_lock lock(mutex_);
        // Looked up anew after each wake-up: once announced, another thread may forget it.
        announcedChanged_.wait(lock, [&] {
            const auto found = entries_.find(ticket);
            return found == entries_.end() || found->second.announced;
        });
        entries_.erase(ticket);
    }

    // The waiting runs of `service` that will still start, by position. Call with the
    // service's table of running runs locked, so that no run is listed twice.
    std::vector<Listed> of(const void* service) {
        std::lock_guard lock(mutex_);
        forgetTaken();
        std::vector<Listed> listed;
        for (const auto& [ticket, entry] : entries_) {
            if (entry.service == service && !cancelled(entry)) {
                listed.push_back({positionOf(ticket), entry});
            }
        }
        return listed;
    }

  private:
    static bool cancelled(const Entry& entry) {
        const auto operation = entry.operation.lock();
        return operation && operation->isCancelled();
    }

    // How many cancelled runs wait before that ticket: they will not start. Under the lock.
    long long cancelledBefore(std::uint64_t ticket) const {
        const std::uint64_t taken = orlix::host::WorkerPool::instance().taken(longWork);
        long long count = 0;
        for (auto entry = entries_.upper_bound(taken);
             entry != entries_.end() && entry->first < ticket; ++entry) {
            count += cancelled(entry->second) ? 1 : 0;
        }
        return count;
    }

    // Its place in the lane's line now, not counting the cancelled runs before it. Under the
    // lock.
    long long positionOf(std::uint64_t ticket) const {
        const std::uint64_t taken = orlix::host::WorkerPool::instance().taken(longWork);
        const long long position = static_cast<long long>(ticket - taken) - cancelledBefore(ticket);
        return std::max(position, 1LL);
    }

    // Drops the runs whose calls the lane took without starting them. Under the lock.
    void forgetTaken() {
        const std::uint64_t taken = orlix::host::WorkerPool::instance().taken(longWork);
        for (auto entry = entries_.begin(); entry != entries_.end() && entry->first <= taken;) {
            entry = entry->second.announced ? entries_.erase(entry) : std::next(entry);
        }
    }

    std::mutex mutex_;
    std::condition_variable announcedChanged_;
    std::map<std::uint64_t, Entry> entries_;  // by ticket
};

// The artifact a run's arguments name, for the line of waiting runs ("" when they name none:
// such a run fails when it starts).
std::string artifactOf(const JsonType& args) {
    const auto found = args.is_object() ? args.find("artifactId") : args.end();
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The artifact's "analysisRuns" so far: 0 when it has no results or no such integer metric.
// Reads without inserting. Call with the data's lock held.
long long previousRuns(const alm::detail::ProjectData& data, const std::string& id) {
    const auto metrics = data.results.find(id);
    if (metrics == data.results.end() || !metrics->is_object()) {
        return 0;
    }
    const auto runs = metrics->find("analysisRuns");
    return runs != metrics->end() && runs->is_number_integer() ? runs->get<long long>() : 0;
}

// The earliest start that "getAnalysisRuns" answers for its optional "range": the runs of the
// last hour, day or week before now, or all of them.
std::int64_t rangeStart(const JsonType& args) {
    if (!args.is_object() || !args.contains("range")) {
        return std::numeric_limits<std::int64_t>::min();
    }
    const std::string range = alm::detail::requireString(args, "range");
    using std::chrono::hours;
    // "all" is present with no duration, which keeps "no limit" apart from an unknown name, for
    // which find() fails and the call throws.
    static const std::map<std::string, std::optional<hours>> ranges = {
        {"hour", hours(1)}, {"day", hours(24)}, {"week", hours(24 * 7)}, {"all", std::nullopt}};
    const auto found = ranges.find(range);
    if (found == ranges.end()) {
        alm::detail::throwInvalid("range", "expected \"hour\", \"day\", \"week\" or \"all\"");
    }
    if (!found->second) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // For "week" this is now minus 168 hours, or 604,800,000 ms, in the same unit as a run's
    // startedAt.
    return millisecondsSinceEpoch(std::chrono::system_clock::now() - *found->second);
}

}  // namespace

// A run in the table of running analyses for as long as it lives; when it ends, whichever way,
// it moves to the project's history of ended runs with its outcome ("failed" unless told
// otherwise).
class ExecutionService::RunRecord {
  public:
    RunRecord(ExecutionService& service, Run run) : service_(service) {
        std::lock_guard lock(service_.runsMutex_);
        key_ = ++service_.lastRun_;
        service_.running_.emplace(key_, std::move(run));
    }
    ~RunRecord() {
        const auto ended = std::chrono::steady_clock::now();
        JsonType endedRun;
        {
            std::lock_guard lock(service_.runsMutex_);
            const auto found = service_.running_.find(key_);
            const Run& run = found->second;
            endedRun = {{"operationId", run.operationId},
                        {"artifactId", run.artifactId},
                        {"startedAt", run.startedAt},
                        {"durationMillis",
                         std::chrono::duration_cast<std::chrono::milliseconds>(ended - run.started)
                             .count()},
                        {"outcome", outcome_ ? outcome_ : "failed"},
                        {"settings", run.settings}};
            service_.running_.erase(found);
        }
        service_.ended_->append(endedRun);
        journalEnd(endedRun);
    }
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

    void progress(double percent) {
        std::lock_guard lock(service_.runsMutex_);
        service_.running_.at(key_).percent = percent;
    }
    void ended(const char* outcome) { outcome_ = outcome; }
    bool hasEnded() const { return outcome_ != nullptr; }
    // The run failed with this error (its outcome "failed").
    void failed(std::string error) { error_ = std::move(error); }

  private:
    // The journal's entry of the run's end, of the kind of the event that announced it.
    void journalEnd(const JsonType& endedRun) const {
        static const std::map<std::string, std::string> kinds = {{"completed", "analysisFinished"},
                                                                 {"cancelled", "analysisCancelled"},
                                                                 {"stopped", "analysisCancelled"},
                                                                 {"failed", "analysisFailed"}};
        JsonType entry = {{"operationId", endedRun.at("operationId")},
                          {"artifactId", endedRun.at("artifactId")},
                          {"outcome", endedRun.at("outcome")},
                          {"durationMillis", endedRun.at("durationMillis")}};
        if (error_) {
            entry["error"] = *error_;
        }
        service_.data_->journal->record(kinds.at(endedRun.at("outcome")), entry);
    }

    ExecutionService& service_;
    std::uint64_t key_ = 0;
    const char* outcome_ = nullptr;  // "failed" unless told otherwise
    std::optional<std::string> error_;
};

ExecutionService::ExecutionService(const alm::ProjectServicePlatform& platform)
    : ProjectScopedService(platform)
    , ended_(std::make_unique<detail::BoundedJsonLines>(
          std::filesystem::path(platform.getProjectPath().utf8()), historyFile, keptRuns,
          "the run history")) {}

// Defined here because deleting the history needs the complete RunHistory type.
ExecutionService::~ExecutionService() = default;

void ExecutionService::holdRuns(bool held) {
    auto& hold = RunHold::instance();
    {
        std::lock_guard lock(hold.mutex);
        hold.held = held;
    }
    // Wakes held runs at once; without it they would notice the change at their next poll.
    hold.released.notify_all();
}

std::size_t ExecutionService::heldRuns() {
    auto& hold = RunHold::instance();
    std::lock_guard lock(hold.mutex);
    return hold.waiting;
}

void ExecutionService::scheduleServiceCall(std::shared_ptr<alm::IServiceConnector> self,
                                           const std::string& name, const JsonType& args,
                                           ServiceCallback callback,
                                           std::shared_ptr<alm::OperationStatus> operationStatus) {
    if (name == "runAnalysis") {
        scheduleAnalysis(std::move(self), name, args, std::move(callback),
                         std::move(operationStatus));
    } else {
        scheduleOnAnyThread(std::move(self), name, args, std::move(callback),
                            std::move(operationStatus));
    }
}

void ExecutionService::scheduleAnalysis(std::shared_ptr<alm::IServiceConnector> self,
                                        const std::string& name, const JsonType& args,
                                        ServiceCallback callback,
                                        std::shared_ptr<alm::OperationStatus> operationStatus) {
    WaitingRuns::Entry entry;
    entry.service = this;
    entry.operation = operationStatus;
    entry.operationId =
        operationStatus ? boost::uuids::to_string(operationStatus->getMainId()) : std::string();
    entry.artifactId = artifactOf(args);
    entry.queuedAt = millisecondsSinceEpoch(std::chrono::system_clock::now());
    std::uint64_t waiting = 0;  // the run's ticket, when it waits
    long long position = 0;
    scheduleOnLongWorkLane(std::move(self), name, args, std::move(callback),
                           std::move(operationStatus),
                           [&](std::uint64_t ticket, std::size_t place) {
                               if (place > 0) {
                                   position = WaitingRuns::instance().enter(ticket, place, entry);
                                   waiting = ticket;
                               }
                           });
    if (waiting == 0) {
        return;
    }
    try {
        emitGenericEvent(u"analysisQueued", {{"operationId", entry.operationId},
                                             {"artifactId", entry.artifactId},
                                             {"position", position}});
    } catch (const std::exception& error) {
        orlix::host::detail::logHostError(
            "metric", std::string("an \"analysisQueued\" listener threw: ") + error.what());
    } catch (...) {
        orlix::host::detail::logHostError("metric", "an \"analysisQueued\" listener threw");
    }
    WaitingRuns::instance().announced(waiting);
}

std::span<const alm::DeclaredCall> ExecutionService::declaredCalls() {
    static constexpr alm::DeclaredCall calls[] = {
        {"runAnalysis", alm::CallScope::Full},
        {"getRunningAnalyses", alm::CallScope::View},
        {"getAnalysisRuns", alm::CallScope::View},
    };
    return calls;
}

JsonType ExecutionService::serviceCallImpl(const std::string& name, const JsonType& args,
                                           std::shared_ptr<alm::OperationStatus> operation) {
    if (name == "runAnalysis") {
        return runAnalysis(args, operation);
    }
    if (name == "getRunningAnalyses") {
        return {{"result", runningAnalyses()}};
    }
    if (name == "getAnalysisRuns") {
        return {{"result", analysisRuns(args)}};
    }
    return nullptr;
}

JsonType ExecutionService::runAnalysis(const JsonType& args,
                                       const std::shared_ptr<alm::OperationStatus>& operation) {
    WaitingRuns::instance().start(orlix::host::WorkerPool::currentTicket(longWork));
    Run run;
    {
        std::lock_guard lock(data_->mutex);
        // An explicit argument wins; else the project's configuration, else the built-in
        // default. A configured value is checked only when it is used.
        const auto setting = [&](const char* argument, const char* configured, long long builtIn,
                                 long long low, long long high) {
            if (args.is_object() && args.contains(argument)) {
                return alm::detail::optionalInteger(args, argument, builtIn, low, high);
            }
            return alm::detail::optionalInteger(data_->configuration, configured, builtIn, low,
                                                high);
        };
        run.stepMillis = setting("stepMillis", "stepMillis", defaultStepMillis, 0, 1000);
        run.steps = setting("steps", "analysisSteps", defaultSteps, 1, 1000);
        run.artifactId = alm::detail::requireString(args, "artifactId");
        alm::detail::findArtifact(*data_, run.artifactId);
        run.settings = {
            {"steps", run.steps},
            {"stepMillis", run.stepMillis},
            {"thresholds", detail::thresholdsOf(data_->configuration)},
            {"configurationVersion", data_->configurationVersion},
            {"layoutVersion", data_->layoutVersion ? JsonType(*data_->layoutVersion) : JsonType()},
            {"startedBy", alm::detail::callerOf(args)}};
    }
    run.operationId = operation ? boost::uuids::to_string(operation->getMainId()) : std::string();
    run.startedAt = millisecondsSinceEpoch(std::chrono::system_clock::now());
    run.started = std::chrono::steady_clock::now();
    RunRecord record(*this, run);
    try {
        return performRun(run, record, operation);
    } catch (const std::exception& error) {
        if (!record.hasEnded()) {
            record.failed(error.what());
            emitFailure(run, error.what());
        }
        throw;
    }
}

void ExecutionService::emitFailure(const Run& run, const std::string& error) noexcept {
    try {
        emitGenericEvent(
            u"analysisFailed",
            {{"operationId", run.operationId}, {"artifactId", run.artifactId}, {"error", error}});
    } catch (...) {
        orlix::host::detail::logHostError("metric", "an \"analysisFailed\" listener threw");
    }
}

JsonType ExecutionService::performRun(const Run& run, RunRecord& record,
                                      const std::shared_ptr<alm::OperationStatus>& operation) {
    const std::string& id = run.artifactId;
    const std::string& operationId = run.operationId;
    const long long steps = run.steps;
    const auto step = std::chrono::milliseconds(run.stepMillis);
    emitJournaled("analysisStarted", {{"operationId", operationId},
                                      {"artifactId", id},
                                      {"steps", steps},
                                      {"stepMillis", run.stepMillis}});
    double percent = 0;
    bool goOn = RunHold::instance().wait(operation);
    for (long long done = 1; goOn && done <= steps; ++done) {
        if (!waitStep(operation, step)) {
            goOn = false;
            break;
        }
        percent = 100.0 * double(done) / double(steps);
        if (operation) {
            operation->reportProgress(percent);
        }
        record.progress(percent);
        emitGenericEvent(u"analysisProgress",
                         {{"operationId", operationId}, {"artifactId", id}, {"percent", percent}});
    }
    if (!goOn) {
        const bool stopping = endsForStop(operation);
        record.ended(stopping ? "stopped" : "cancelled");
        emitGenericEvent(u"analysisCancelled",
                         {{"operationId", operationId}, {"artifactId", id}, {"percent", percent}});
        if (stopping) {
            throw Exception<alm::project_except::HostStopping>(alm::project_except::HostStopping());
        }
        throw Exception<alm::project_except::OperationCancelled>(
            alm::project_except::OperationCancelled());
    }

    JsonType runs;
    std::optional<JsonType> crossing;
    {
        std::lock_guard lock(data_->mutex);
        // Removed while the run went on: nothing to record, and no results for an artifact
        // that is not there.
        alm::detail::findArtifact(*data_, id);
        runs = previousRuns(*data_, id) + 1;
        // Only now is anything written; an artifact without results gets its first.
        crossing = alm::detail::storeResult(*data_, id, "analysisRuns", runs);
    }
    record.ended("completed");
    // The new result is the result service's news.
    if (auto results = data::ResultService::get(
            alm::ProjectServicePlatform::get(getServiceProjectPath()), true)) {
        results->announceResult(id, "analysisRuns", runs, crossing);
    }
    emitGenericEvent(u"analysisFinished", {{"operationId", operationId}, {"artifactId", id}});
    return {{"result", {{"artifactId", id}, {"status", "completed"}, {"steps", steps}}}};
}

JsonType ExecutionService::runningAnalyses() const {
    JsonType list = JsonType::array();
    std::lock_guard lock(runsMutex_);
    for (const auto& [key, run] : running_) {
        list.push_back({{"operationId", run.operationId},
                        {"artifactId", run.artifactId},
                        {"state", "running"},
                        {"percent", run.percent},
                        {"steps", run.steps},
                        {"stepMillis", run.stepMillis},
                        {"startedAt", run.startedAt},
                        {"settings", run.settings}});
    }
    // Its steps are known when it starts (the configuration may change meanwhile).
    for (const auto& [position, run] : WaitingRuns::instance().of(this)) {
        list.push_back({{"operationId", run.operationId},
                        {"artifactId", run.artifactId},
                        {"state", "queued"},
                        {"position", position},
                        {"percent", 0},
                        {"steps", nullptr},
                        {"stepMillis", nullptr},
                        {"startedAt", nullptr},
                        {"settings", nullptr},
                        {"queuedAt", run.queuedAt}});
    }
    return list;
}

// Oldest first; a run recorded before runs kept their settings answers "settings": null.
JsonType ExecutionService::analysisRuns(const JsonType& args) const {
    const std::int64_t since = rangeStart(args);
    std::vector<JsonType> newestFirst;
    ended_->visitNewestFirst([&](const JsonType& run) {
        const auto started = run.find("startedAt");
        if (started != run.end() && started->is_number() && started->get<std::int64_t>() >= since) {
            newestFirst.push_back(run);
            newestFirst.back().emplace("settings", nullptr);
        }
        return true;
    });
    return JsonType(std::vector<JsonType>(newestFirst.rbegin(), newestFirst.rend()));
}

}  // namespace metric
