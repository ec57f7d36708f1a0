#pragma once

#include <memory>

#include "alm/CallDeclarations.hpp"
#include "alm/ProjectScopedService.hpp"

// The stand-in project service: the project's name and summary.
// Calls and events: docs/services.md. Lookup and threads: alm/ProjectScopedService.hpp.
namespace alm {

class ProjectService : public alm::ProjectScopedService {
  public:
    static std::shared_ptr<ProjectService> get(
        const std::shared_ptr<alm::ProjectServicePlatform>& platform, bool create);

    using alm::ProjectScopedService::ProjectScopedService;
    ustring getServiceConnectorID() const override { return u"ProjectService"; }
    // Its calls, and which of them a view page may make (alm/CallDeclarations.hpp).
    static std::span<const alm::DeclaredCall> declaredCalls();
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;
};

}  // namespace alm
