#include "alm/CallDeclarations.hpp"

#include "alm/ArtifactService.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "alm/ProjectService.hpp"
#include "dashboard/ReportService.hpp"
#include "metric/ConfigurationService.hpp"
#include "metric/ExecutionService.hpp"
#include "metric/data/ResultService.hpp"

namespace alm {

std::span<const DeclaredService> declaredServices() {
    static const DeclaredService services[] = {
        {"ProjectFactory", GlobalProjectFactory::declaredCalls()},
        {"ProjectObserver", GlobalProjectObserver::declaredCalls()},
        {"ProjectService", ProjectService::declaredCalls()},
        {"ArtifactService", ArtifactService::declaredCalls()},
        {"ResultService", metric::data::ResultService::declaredCalls()},
        {"ExecutionService", metric::ExecutionService::declaredCalls()},
        {"ConfigurationService", metric::ConfigurationService::declaredCalls()},
        {"ReportService", dashboard::ReportService::declaredCalls()},
    };
    return services;
}

bool isViewCallIn(std::span<const DeclaredService> services, std::string_view service,
                  std::string_view call) {
    for (const auto& declared : services) {
        if (declared.name != service) {
            continue;
        }
        for (const auto& each : declared.calls) {
            if (each.name == call) {
                return each.scope == CallScope::View;
            }
        }
    }
    return false;
}

bool isViewCall(std::string_view service, std::string_view call) {
    return isViewCallIn(declaredServices(), service, call);
}

}  // namespace alm
