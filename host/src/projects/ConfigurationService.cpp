#include "metric/ConfigurationService.hpp"

#include "Journal.hpp"
#include "ProjectData.hpp"
#include "ProjectLayouts.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "fl/i18n/Unicode.hpp"

namespace metric {

using alm::JsonType;

namespace {

// A missing key and an explicit empty string give the same result. A key that is present with a
// value other than a string throws.
std::string optionalString(const JsonType& args, const char* key) {
    return args.is_object() && args.contains(key) ? args.at(key).get<std::string>() : std::string();
}

}  // namespace

ConfigurationService::ConfigurationService(const alm::ProjectServicePlatform& platform)
    : ProjectScopedService(platform)
    , layouts_(std::make_unique<alm::detail::ProjectLayouts>(platform.getProjectPath().utf8())) {}

// Defined here because the unique_ptr needs the complete ProjectLayouts type to delete it.
ConfigurationService::~ConfigurationService() = default;

// Gives nothing when layouts_ reports no file of the project's own.
std::optional<fl::filesystem::basic_path> ConfigurationService::projectLayoutFile() const {
    const auto file = layouts_->ownFile();
    if (!file) {
        return std::nullopt;
    }
    return fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(file->string()));
}

JsonType ConfigurationService::editableLayout(const JsonType& args) const {
    const std::string sourceFile = optionalString(args, "sourceFile");
    const std::string locale = alm::detail::requireString(args, "locale");
    const std::string layoutName = alm::detail::requireString(args, "layoutName");
    JsonType layout = layouts_->read(layoutName, locale, sourceFile);
    noticeLayoutVersion(layout.at("version"), layout.at("file"));
    return {{"result", std::move(layout)}};
}

// A version other than the last one the host read or saved: the files changed by other
// means (edited on disk, another host). Journaled as such; the host does not watch the files,
// so the change is seen when it next reads them.
void ConfigurationService::noticeLayoutVersion(const JsonType& version,
                                               const JsonType& file) const {
    if (!version.is_string()) {
        return;
    }
    std::optional<std::string> known;
    {
        std::lock_guard lock(data_->mutex);
        known = std::exchange(data_->layoutVersion, version.get<std::string>());
    }
    if (known && *known != version) {
        data_->journal->record("layoutSaved",
                               {{"version", version}, {"file", file}, {"by", "disk"}});
    }
}

JsonType ConfigurationService::saveLayout(const JsonType& args) {
    const std::string sourceFile = optionalString(args, "sourceFile");
    const bool overwrite =
        args.is_object() && args.contains("overwrite") ? args.at("overwrite").get<bool>() : false;
    const std::string locale = alm::detail::requireString(args, "locale");
    const std::string version = alm::detail::requireString(args, "version");
    const JsonType& layout = alm::detail::requireArgument(args, "layout");
    const JsonType by = alm::detail::callerOf(args);
    const auto saved = layouts_->save(layout, version, locale, overwrite, sourceFile);
    {
        std::lock_guard lock(data_->mutex);
        data_->layoutVersion = saved.reply.at("version").get<std::string>();
    }
    const auto project = fl::filesystem::basic_path(getServiceProjectPath());
    if (saved.madeOwnFile) {
        // From now on the project's dashboards come from its own file.
        alm::GlobalProjectObserver::get()->notifyLayoutFileChosen(
            project, fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(saved.file.string())));
    }
    JsonType event = saved.reply;
    event["layoutName"] = layout.at("Name");
    emitJournaled("layoutSaved", std::move(event), {{"by", by}});
    return {{"result", saved.reply}};
}

std::span<const alm::DeclaredCall> ConfigurationService::declaredCalls() {
    static constexpr alm::DeclaredCall calls[] = {
        {"getConfiguration", alm::CallScope::View},
        {"getConfigurationValue", alm::CallScope::View},
        {"setConfigurationValue", alm::CallScope::Full},
        // The layout editor's first step: a view has no editor.
        {"getEditableLayout", alm::CallScope::Full},
        {"saveLayout", alm::CallScope::Full},
    };
    return calls;
}

JsonType ConfigurationService::serviceCallImpl(const std::string& name, const JsonType& args,
                                               std::shared_ptr<alm::OperationStatus>) {
    if (name == "getConfiguration") {
        std::lock_guard lock(data_->mutex);
        return {{"result", data_->configuration}};
    }
    if (name == "getConfigurationValue") {
        const std::string key = alm::detail::requireString(args, "key");
        std::lock_guard lock(data_->mutex);
        const auto found = data_->configuration.find(key);
        return {{"result", found == data_->configuration.end() ? JsonType() : *found}};
    }
    if (name == "setConfigurationValue") {
        const JsonType value = alm::detail::requireArgument(args, "value");
        const std::string key = alm::detail::requireString(args, "key");
        if (key.empty()) {
            alm::detail::throwInvalid("key", "empty key");
        }
        JsonType old;
        std::uint64_t version = 0;
        {
            std::lock_guard lock(data_->mutex);
            old = std::exchange(data_->configuration[key], value);
            version = ++data_->configurationVersion;
        }
        emitJournaled("configurationChanged", {{"key", key}, {"value", value}},
                      {{"old", std::move(old)}, {"configurationVersion", version}});
        return {{"result", nullptr}};
    }
    if (name == "getEditableLayout") {
        return editableLayout(args);
    }
    if (name == "saveLayout") {
        return saveLayout(args);
    }
    return nullptr;
}

}  // namespace metric
