#include "alm/ProjectServicePlatform.hpp"

#include <filesystem>

#include "Journal.hpp"
#include "ProjectData.hpp"
#include "alm/ArtifactService.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "alm/ProjectService.hpp"
#include "dashboard/ReportService.hpp"
#include "fl/i18n/Unicode.hpp"
#include "metric/ConfigurationService.hpp"
#include "metric/ExecutionService.hpp"
#include "metric/data/ResultService.hpp"

namespace alm {

ProjectServicePlatform::ProjectServicePlatform(fl::filesystem::basic_path projectPath,
                                               std::shared_ptr<detail::ProjectData> data)
    : projectPath_(std::move(projectPath)), data_(std::move(data)) {}

ProjectServicePlatform::~ProjectServicePlatform() = default;

void ProjectServicePlatform::createServices() {
    data_->journal =
        std::make_shared<metric::detail::Journal>(std::filesystem::path(projectPath_.utf8()));
    {
        // The configuration just read from the project is a new one: its version goes on from
        // the last the journal knows.
        std::lock_guard lock(data_->mutex);
        data_->configurationVersion = data_->journal->lastConfigurationVersion() + 1;
    }
    auto services = std::make_unique<detail::ProjectServices>();
    services->project = std::make_shared<ProjectService>(*this);
    services->artifact = std::make_shared<ArtifactService>(*this);
    services->result = std::make_shared<metric::data::ResultService>(*this);
    services->execution = std::make_shared<metric::ExecutionService>(*this);
    services->configuration = std::make_shared<metric::ConfigurationService>(*this);
    services->report = std::make_shared<dashboard::ReportService>(*this);
    services_ = std::move(services);
}

// The pointer is borrowed: it stays owned by services_ and must not be kept past a new
// createServices call. A closed platform gives null even if its set still exists.
const detail::ProjectServices* ProjectServicePlatform::services() const {
    return isOpen() ? services_.get() : nullptr;
}

std::shared_ptr<ProjectServicePlatform> ProjectServicePlatform::get(
    const fl::filesystem::basic_path& projectPath) {
    return GlobalProjectFactory::get()->findPlatform(projectPath);
}

ProjectScopedService::ProjectScopedService(const ProjectServicePlatform& platform)
    : IServiceConnector(platform.getProjectPath().native()), data_(platform.data()) {}

void ProjectScopedService::emitJournaled(const std::string& name, JsonType payload,
                                         const JsonType& more) {
    if (data_->journal) {
        JsonType entry = payload;
        entry.update(more);
        data_->journal->record(name, entry);
    }
    emitGenericEvent(fl::i18n::utf8_to_ustring(name), std::move(payload));
}

namespace {

// Picks one service by pointer to member, so that the null checks are written once:
// &ProjectServices::report yields services->report. The shared_ptr is returned by value, so the
// caller's copy keeps the service alive on its own.
template <class Service>
std::shared_ptr<Service> lookup(const std::shared_ptr<ProjectServicePlatform>& platform,
                                std::shared_ptr<Service> detail::ProjectServices::*member) {
    if (!platform) {
        return nullptr;
    }
    const detail::ProjectServices* services = platform->services();
    return services ? services->*member : nullptr;
}

}  // namespace

// The flag is ignored: the service is looked up, never created here.
std::shared_ptr<ProjectService> ProjectService::get(
    const std::shared_ptr<ProjectServicePlatform>& platform, bool) {
    return lookup(platform, &detail::ProjectServices::project);
}

std::shared_ptr<ArtifactService> ArtifactService::get(
    const std::shared_ptr<ProjectServicePlatform>& platform, bool) {
    return lookup(platform, &detail::ProjectServices::artifact);
}

}  // namespace alm

namespace metric {

std::shared_ptr<data::ResultService> data::ResultService::get(
    const std::shared_ptr<alm::ProjectServicePlatform>& platform, bool) {
    return alm::lookup(platform, &alm::detail::ProjectServices::result);
}

std::shared_ptr<ExecutionService> ExecutionService::get(
    const std::shared_ptr<alm::ProjectServicePlatform>& platform, bool) {
    return alm::lookup(platform, &alm::detail::ProjectServices::execution);
}

// Takes a path instead of a platform, so the open platform is first found through
// GlobalProjectFactory; a null platform from there ends as a null service in lookup.
std::shared_ptr<ConfigurationService> ConfigurationService::get(
    const fl::filesystem::basic_path& projectPath) {
    return alm::lookup(alm::ProjectServicePlatform::get(projectPath),
                       &alm::detail::ProjectServices::configuration);
}

}  // namespace metric

namespace dashboard {

std::shared_ptr<ReportService> ReportService::get(const fl::filesystem::basic_path& projectPath) {
    return alm::lookup(alm::ProjectServicePlatform::get(projectPath),
                       &alm::detail::ProjectServices::report);
}

}  // namespace dashboard
