#pragma once

#include <memory>

#include "alm/ProjectScopedService.hpp"

// The stand-in configuration service: the project's key/value settings.
// Calls and events: docs/services.md. Lookup and threads: alm/ProjectScopedService.hpp.
namespace metric {

class ConfigurationService : public alm::ProjectScopedService {
  public:
    // The service of the open project at `projectPath`; null when none is open there.
    static std::shared_ptr<ConfigurationService> get(const fl::filesystem::basic_path& projectPath);

    using alm::ProjectScopedService::ProjectScopedService;
    ustring getServiceConnectorID() const override { return u"ConfigurationService"; }
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;
};

}  // namespace metric
