#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "alm/CallDeclarations.hpp"
#include "alm/IServiceConnector.hpp"
#include "fl/filesystem/basic_path.hpp"

// The process-wide project factory ("ProjectFactory"): opens and closes stand-in projects.
//
// A project is a folder; it may hold a "project.json" with the project's data (see
// docs/services.md); without one the project gets defaults derived from the folder's name.
// Opening makes the project's services available (alm::ProjectServicePlatform); closing takes
// them away and then tells alm::GlobalProjectObserver, which signals onProjectClosed and emits
// "projectClosed". Project data lives in memory while the project is open; nothing is written
// back to the folder.
//
// Service calls (scheduled on any thread): "openProject", "closeProject", "getOpenProjects";
// an unknown call answers JSON null.
//
// Thread safety: every member may be called from any thread. Observer notifications run on the
// thread that opened or closed the project, after the factory's own lock is released.
namespace alm {

class ProjectServicePlatform;

class GlobalProjectFactory : public IServiceConnector {
  public:
    static std::shared_ptr<GlobalProjectFactory> get();

    ustring getServiceConnectorID() const override { return u"ProjectFactory"; }
    // Its calls, and which of them a view page may make (alm/CallDeclarations.hpp).
    static std::span<const DeclaredCall> declaredCalls();
    JsonType serviceCallImpl(const std::string& name, const JsonType& args,
                             std::shared_ptr<OperationStatus> operationStatus) override;

    // Opens the project in `folder` (or finds it open) and returns its path in native form.
    // Throws a host exception (InvalidServiceArgumentValue) when the folder does not exist and
    // the JSON library's errors for a malformed project.json.
    fl::filesystem::basic_path openProject(const fl::filesystem::basic_path& folder);
    // Closes the project; false when it was not open.
    bool closeProject(const fl::filesystem::basic_path& folder);
    void closeAllProjects();
    std::vector<fl::filesystem::basic_path> getOpenProjects() const;

    std::shared_ptr<ProjectServicePlatform> findPlatform(
        const fl::filesystem::basic_path& folder) const;

    GlobalProjectFactory() = default;

  private:
    mutable std::mutex mutex_;
    std::map<fl::filesystem::basic_path, std::shared_ptr<ProjectServicePlatform>> projects_;
};

}  // namespace alm
