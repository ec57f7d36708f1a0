#include "alm/GlobalProjectFactory.hpp"

#include <filesystem>

#include "Journal.hpp"
#include "ProjectData.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "fl/filesystem/operations.hpp"
#include "fl/i18n/Unicode.hpp"
#include "metric/ConfigurationService.hpp"

namespace alm {

namespace {

// Keys in projects_ and the paths looked up there both take this form. A path returned by
// openProject is converted again by findPlatform, so a second conversion must leave it unchanged.
fl::filesystem::basic_path nativeForm(const fl::filesystem::basic_path& path) {
    return fl::filesystem::detail::make_native_form(path.native(), true);
}

JsonType pathText(const fl::filesystem::basic_path& path) {
    return path.utf8();
}

}  // namespace

std::shared_ptr<GlobalProjectFactory> GlobalProjectFactory::get() {
    static const auto instance = std::make_shared<GlobalProjectFactory>();
    return instance;
}

fl::filesystem::basic_path GlobalProjectFactory::openProject(
    const fl::filesystem::basic_path& folder) {
    if (folder.empty()) {
        detail::throwInvalid("projectPath", "empty path");
    }
    const fl::filesystem::basic_path path = nativeForm(folder);
    if (findPlatform(path)) {
        return path;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(
            fl::filesystem::detail::make_native_access_form_with_cleanup(path), error)) {
        detail::throwInvalid("projectPath", "no folder at " + path.utf8());
    }
    auto platform = std::make_shared<ProjectServicePlatform>(path, detail::loadProjectData(path));
    platform->createServices();
    std::string name;
    {
        std::lock_guard lock(mutex_);
        // Another thread may have opened it meanwhile: the first one wins.
        if (!projects_.emplace(path, platform).second) {
            return path;
        }
    }
    std::uint64_t configurationVersion = 0;
    {
        std::lock_guard lock(platform->data()->mutex);
        name = platform->data()->name;
        configurationVersion = platform->data()->configurationVersion;
    }
    platform->data()->journal->recordQuietly(
        "projectOpened", {{"name", name}, {"configurationVersion", configurationVersion}});
    GlobalProjectObserver::get()->notifyProjectOpened(path, name);
    const detail::ProjectServices* services = platform->services();
    if (services && services->configuration) {
        if (const auto layoutFile = services->configuration->projectLayoutFile()) {
            GlobalProjectObserver::get()->notifyLayoutFileChosen(path, *layoutFile);
        }
    }
    return path;
}

bool GlobalProjectFactory::closeProject(const fl::filesystem::basic_path& folder) {
    const fl::filesystem::basic_path path = nativeForm(folder);
    std::shared_ptr<ProjectServicePlatform> platform;
    {
        std::lock_guard lock(mutex_);
        const auto found = projects_.find(path);
        if (found == projects_.end()) {
            return false;
        }
        platform = std::move(found->second);
        projects_.erase(found);
    }
    platform->markClosed();
    platform->data()->journal->recordQuietly("projectClosed", JsonType::object());
    GlobalProjectObserver::get()->notifyProjectClosed(path);
    return true;
}

void GlobalProjectFactory::closeAllProjects() {
    // Loops over a copy of the paths, because closeProject erases from projects_ and locks mutex_
    // itself. A project opened after the copy was made stays open.
    for (const auto& path : getOpenProjects()) {
        closeProject(path);
    }
}

std::vector<fl::filesystem::basic_path> GlobalProjectFactory::getOpenProjects() const {
    std::lock_guard lock(mutex_);
    std::vector<fl::filesystem::basic_path> paths;
    for (const auto& entry : projects_) {
        paths.push_back(entry.first);
    }
    return paths;
}

std::shared_ptr<ProjectServicePlatform> GlobalProjectFactory::findPlatform(
    const fl::filesystem::basic_path& folder) const {
    if (folder.empty()) {
        return nullptr;
    }
    const fl::filesystem::basic_path path = nativeForm(folder);
    std::lock_guard lock(mutex_);
    const auto found = projects_.find(path);
    return found == projects_.end() ? nullptr : found->second;
}

std::span<const DeclaredCall> GlobalProjectFactory::declaredCalls() {
    static constexpr DeclaredCall calls[] = {
        {"openProject", CallScope::Full},
        {"closeProject", CallScope::Full},
        {"getOpenProjects", CallScope::View},
    };
    return calls;
}

JsonType GlobalProjectFactory::serviceCallImpl(const std::string& name, const JsonType& args,
                                               std::shared_ptr<OperationStatus>) {
    if (name == "openProject") {
        const auto path =
            openProject(fl::i18n::utf8_to_ustring(detail::requireString(args, "projectPath")));
        // Another thread may close the project between these two calls; the name in the result is
        // then empty.
        const auto platform = findPlatform(path);
        std::string projectName;
        if (platform) {
            std::lock_guard lock(platform->data()->mutex);
            projectName = platform->data()->name;
        }
        return {{"result", {{"projectPath", pathText(path)}, {"name", projectName}}}};
    }
    if (name == "closeProject") {
        return {{"result", closeProject(fl::i18n::utf8_to_ustring(
                               detail::requireString(args, "projectPath")))}};
    }
    if (name == "getOpenProjects") {
        JsonType paths = JsonType::array();
        for (const auto& path : getOpenProjects()) {
            paths.push_back(pathText(path));
        }
        return {{"result", paths}};
    }
    return nullptr;
}

}  // namespace alm
