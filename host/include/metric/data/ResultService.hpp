#pragma once

#include <memory>
#include <optional>

#include "alm/CallDeclarations.hpp"
#include "alm/ProjectScopedService.hpp"

// The stand-in result service: metric values per artifact.
// Calls and events: docs/services.md. Lookup and threads: alm/ProjectScopedService.hpp.
namespace metric::data {

class ResultService : public alm::ProjectScopedService {
  public:
    static std::shared_ptr<ResultService> get(
        const std::shared_ptr<alm::ProjectServicePlatform>& platform, bool create);

    using alm::ProjectScopedService::ProjectScopedService;
    ustring getServiceConnectorID() const override { return u"ResultService"; }
    // Its calls, and which of them a view page may make (alm/CallDeclarations.hpp).
    static std::span<const alm::DeclaredCall> declaredCalls();
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;

    // Announces a metric's new value ("resultsChanged") and, when its change crossed a
    // threshold, the crossing ("thresholdCrossed", journaled). For whoever changed the results.
    void announceResult(const std::string& artifactId, const std::string& metric,
                        const alm::JsonType& value, const std::optional<alm::JsonType>& crossing);
};

}  // namespace metric::data
