#pragma once

#include <memory>

#include "alm/ProjectScopedService.hpp"

// The stand-in execution service: a long-running, cancellable analysis of an artifact.
// Calls and events: docs/services.md. Lookup and threads: alm/ProjectScopedService.hpp.
namespace metric {

class ExecutionService : public alm::ProjectScopedService {
  public:
    static std::shared_ptr<ExecutionService> get(
        const std::shared_ptr<alm::ProjectServicePlatform>& platform, bool create);

    using alm::ProjectScopedService::ProjectScopedService;
    ustring getServiceConnectorID() const override { return u"ExecutionService"; }
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;
};

}  // namespace metric
