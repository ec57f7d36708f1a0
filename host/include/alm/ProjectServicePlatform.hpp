#pragma once

#include <atomic>
#include <memory>

#include "fl/filesystem/basic_path.hpp"
#include "fl/ustring.hpp"

// The services of one open stand-in project.
//
// A stand-in project is a folder, opened and closed by alm::GlobalProjectFactory. While it is
// open, its platform holds one instance of each project-scoped service (project, artifact,
// result, execution, configuration and report service), all created when the project opens and
// all sharing the project's data. The lookups (alm::ProjectService::get and the others) hand
// them out; once the project has closed they return null, even to a caller that still holds the
// platform.
//
// Thread safety: every member may be called from any thread.
namespace alm {

namespace detail {
struct ProjectData;
struct ProjectServices;
}  // namespace detail

class ProjectServicePlatform : public std::enable_shared_from_this<ProjectServicePlatform> {
  public:
    // The platform of the open project at `projectPath` (compared in native form, so "/p/x/"
    // and "/p/x" find the same project); null when no such project is open.
    static std::shared_ptr<ProjectServicePlatform> get(
        const fl::filesystem::basic_path& projectPath);

    // The project's folder, in native form.
    const fl::filesystem::basic_path& getProjectPath() const { return projectPath_; }
    bool isOpen() const { return open_.load(); }

    // Framework use (the factory and the lookups); the types are the host's own.
    ProjectServicePlatform(fl::filesystem::basic_path projectPath,
                           std::shared_ptr<detail::ProjectData> data);
    ~ProjectServicePlatform();
    void createServices();
    void markClosed() { open_.store(false); }
    // Null once the project has closed.
    const detail::ProjectServices* services() const;
    const std::shared_ptr<detail::ProjectData>& data() const { return data_; }

  private:
    const fl::filesystem::basic_path projectPath_;
    const std::shared_ptr<detail::ProjectData> data_;
    std::unique_ptr<detail::ProjectServices> services_;
    std::atomic<bool> open_{true};
};

}  // namespace alm
