#pragma once

#include <functional>
#include <memory>
#include <string>

#include "UiService.hpp"
#include "fl/filesystem/basic_path.hpp"

namespace dashboard {

// A service of one open project, found through the request's "projectPath".
class ProjectServiceAccessor : public UiService::IProjectAccessor {
  public:
    // (project path as UTF-8 text, whether the lookup may create the service) -> the
    // project's service, or null when the project is not open.
    using ConnectorFactory =
        std::function<std::shared_ptr<alm::IServiceConnector>(const std::string&, bool)>;

    explicit ProjectServiceAccessor(ConnectorFactory factory)
        : connectorFactory(std::move(factory)) {}

    // Null when the payload is not an object or has no "projectPath"; the JSON library's type
    // error when "projectPath" is not a string.
    std::shared_ptr<alm::IServiceConnector> getConnector(const FrontEndMessage& message,
                                                         const alm::JsonType& payload) override;
    bool isProjectScoped() const override { return true; }

    const ConnectorFactory connectorFactory;
};

// The host path of a project path text: UTF-16, in native form unless empty.
fl::filesystem::basic_path toProjectHostPath(const std::string& projectPath);

}  // namespace dashboard
