#include "metric/data/ResultService.hpp"

#include "ProjectData.hpp"

namespace metric::data {

using alm::JsonType;

std::span<const alm::DeclaredCall> ResultService::declaredCalls() {
    static constexpr alm::DeclaredCall calls[] = {
        {"getResults", alm::CallScope::View},
        {"getMetrics", alm::CallScope::View},
        {"setMetric", alm::CallScope::Full},
    };
    return calls;
}

JsonType ResultService::serviceCallImpl(const std::string& name, const JsonType& args,
                                        std::shared_ptr<alm::OperationStatus>) {
    if (name == "getResults") {
        std::lock_guard lock(data_->mutex);
        return {{"result", data_->results}};
    }
    if (name == "getMetrics") {
        const std::string id = alm::detail::requireString(args, "artifactId");
        std::lock_guard lock(data_->mutex);
        alm::detail::findArtifact(*data_, id);
        const auto found = data_->results.find(id);
        return {{"result", found == data_->results.end() ? JsonType::object() : *found}};
    }
    if (name == "setMetric") {
        const JsonType value = alm::detail::requireArgument(args, "value");
        const std::string metric = alm::detail::requireString(args, "metric");
        const std::string id = alm::detail::requireString(args, "artifactId");
        if (metric.empty()) {
            alm::detail::throwInvalid("metric", "empty name");
        }
        std::optional<JsonType> crossing;
        {
            std::lock_guard lock(data_->mutex);
            alm::detail::findArtifact(*data_, id);
            crossing = alm::detail::storeResult(*data_, id, metric, value);
        }
        announceResult(id, metric, value, crossing);
        return {{"result", nullptr}};
    }
    return nullptr;
}

void ResultService::announceResult(const std::string& artifactId, const std::string& metric,
                                   const JsonType& value, const std::optional<JsonType>& crossing) {
    emitGenericEvent(u"resultsChanged",
                     {{"artifactId", artifactId}, {"metric", metric}, {"value", value}});
    if (crossing) {
        emitJournaled("thresholdCrossed", *crossing);
    }
}

}  // namespace metric::data
