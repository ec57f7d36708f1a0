#pragma once

#include <memory>

#include "alm/CallDeclarations.hpp"
#include "alm/ProjectScopedService.hpp"

// The stand-in artifact service: the project's artifacts (id, class, name).
// Calls and events: docs/services.md. Lookup and threads: alm/ProjectScopedService.hpp.
namespace alm {

class ArtifactService : public alm::ProjectScopedService {
  public:
    static std::shared_ptr<ArtifactService> get(
        const std::shared_ptr<alm::ProjectServicePlatform>& platform, bool create);

    using alm::ProjectScopedService::ProjectScopedService;
    ustring getServiceConnectorID() const override { return u"ArtifactService"; }
    // Its calls, and which of them a view page may make (alm/CallDeclarations.hpp).
    static std::span<const alm::DeclaredCall> declaredCalls();
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;
};

}  // namespace alm
