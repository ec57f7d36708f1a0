#pragma once

#include <memory>
#include <optional>

#include "alm/CallDeclarations.hpp"
#include "alm/ProjectScopedService.hpp"

namespace alm::detail {
class ProjectLayouts;
}

// The stand-in configuration service: the project's key/value settings, and its own dashboard
// layout file (reading a layout with its version, saving one; docs/layouts.md).
// Calls and events: docs/services.md. Lookup and threads: alm/ProjectScopedService.hpp.
namespace metric {

class ConfigurationService : public alm::ProjectScopedService {
  public:
    // The service of the open project at `projectPath`; null when none is open there.
    static std::shared_ptr<ConfigurationService> get(const fl::filesystem::basic_path& projectPath);

    explicit ConfigurationService(const alm::ProjectServicePlatform& platform);
    ~ConfigurationService() override;
    ustring getServiceConnectorID() const override { return u"ConfigurationService"; }
    // Its calls, and which of them a view page may make (alm/CallDeclarations.hpp).
    static std::span<const alm::DeclaredCall> declaredCalls();
    alm::JsonType serviceCallImpl(const std::string& name, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus> operationStatus) override;

    // The project's own layout file, as its project.json records it; none until a layout was
    // first saved into the project.
    std::optional<fl::filesystem::basic_path> projectLayoutFile() const;

  private:
    alm::JsonType editableLayout(const alm::JsonType& args) const;
    alm::JsonType saveLayout(const alm::JsonType& args);
    void noticeLayoutVersion(const alm::JsonType& version, const alm::JsonType& file) const;

    const std::unique_ptr<alm::detail::ProjectLayouts> layouts_;
};

}  // namespace metric
