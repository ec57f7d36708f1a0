#include "dashboard/ReportService.hpp"

#include "ProjectData.hpp"

namespace dashboard {

using alm::JsonType;

std::span<const alm::DeclaredCall> ReportService::declaredCalls() {
    static constexpr alm::DeclaredCall calls[] = {
        {"getReports", alm::CallScope::View},
        {"generateReport", alm::CallScope::Full},
    };
    return calls;
}

JsonType ReportService::serviceCallImpl(const std::string& name, const JsonType& args,
                                        std::shared_ptr<alm::OperationStatus>) {
    if (name == "getReports") {
        std::lock_guard lock(data_->mutex);
        return {{"result", data_->reports}};
    }
    if (name == "generateReport") {
        const std::string reportName = alm::detail::requireString(args, "name");
        JsonType report;
        {
            std::lock_guard lock(data_->mutex);
            std::size_t metricCount = 0;
            // Sums over artifacts: {"a": {"x": 1, "y": 2}, "b": {"x": 3}} counts 3.
            for (const auto& metrics : data_->results) {
                metricCount += metrics.size();
            }
            // Numbered from the size before the push, so with two reports present this is
            // "report-3"; one lock covers both steps, so concurrent calls cannot read the same
            // size.
            report = {{"id", "report-" + std::to_string(data_->reports.size() + 1)},
                      {"name", reportName},
                      {"artifactCount", data_->artifacts.size()},
                      {"metricCount", metricCount}};
            data_->reports.push_back(report);
        }
        emitGenericEvent(u"reportGenerated", {{"report", report}});
        return {{"result", report}};
    }
    return nullptr;
}

}  // namespace dashboard
