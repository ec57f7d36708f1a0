#include "metric/ExecutionService.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <thread>

#include "ProjectData.hpp"
#include "alm/OperationStatus.hpp"
#include "metric/data/ResultService.hpp"
#include "orlix/host/Runtime.hpp"

namespace metric {

using alm::JsonType;
using foundation::core::except::Exception;

namespace {

// Waits one analysis step, checking for cancellation (and a stopping host, which must not wait
// for a long analysis) every few milliseconds. False when the run is to stop.
bool waitStep(const std::shared_ptr<alm::OperationStatus>& operation,
              std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + step;
    for (;;) {
        if ((operation && operation->isCancelled()) || !orlix::host::isRunning()) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return true;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(5)));
    }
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

}  // namespace

JsonType ExecutionService::serviceCallImpl(const std::string& name, const JsonType& args,
                                           std::shared_ptr<alm::OperationStatus> operation) {
    if (name != "runAnalysis") {
        return nullptr;
    }
    const auto stepMillis = alm::detail::optionalInteger(args, "stepMillis", 100, 0, 1000);
    const auto steps = alm::detail::optionalInteger(args, "steps", 10, 1, 1000);
    const std::string id = alm::detail::requireString(args, "artifactId");
    {
        std::lock_guard lock(data_->mutex);
        alm::detail::findArtifact(*data_, id);
    }
    const std::string operationId =
        operation ? boost::uuids::to_string(operation->getMainId()) : std::string();

    double percent = 0;
    for (long long step = 1; step <= steps; ++step) {
        if (!waitStep(operation, std::chrono::milliseconds(stepMillis))) {
            emitGenericEvent(
                u"analysisCancelled",
                {{"operationId", operationId}, {"artifactId", id}, {"percent", percent}});
            throw Exception<alm::project_except::OperationCancelled>(
                alm::project_except::OperationCancelled());
        }
        percent = 100.0 * double(step) / double(steps);
        if (operation) {
            operation->reportProgress(percent);
        }
        emitGenericEvent(u"analysisProgress",
                         {{"operationId", operationId}, {"artifactId", id}, {"percent", percent}});
    }

    JsonType runs;
    {
        std::lock_guard lock(data_->mutex);
        // Removed while the run went on: nothing to record, and no results for an artifact
        // that is not there.
        alm::detail::findArtifact(*data_, id);
        runs = previousRuns(*data_, id) + 1;
        // Only now is anything written; an artifact without results gets its first.
        data_->results[id]["analysisRuns"] = runs;
    }
    // The new result is the result service's news.
    if (auto results = data::ResultService::get(
            alm::ProjectServicePlatform::get(getServiceProjectPath()), true)) {
        results->emitGenericEvent(
            u"resultsChanged", {{"artifactId", id}, {"metric", "analysisRuns"}, {"value", runs}});
    }
    emitGenericEvent(u"analysisFinished", {{"operationId", operationId}, {"artifactId", id}});
    return {{"result", {{"artifactId", id}, {"status", "completed"}, {"steps", steps}}}};
}

}  // namespace metric
