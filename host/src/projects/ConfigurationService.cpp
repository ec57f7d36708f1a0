#include "metric/ConfigurationService.hpp"

#include "ProjectData.hpp"
#include "ProjectLayouts.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "fl/i18n/Unicode.hpp"

namespace metric {

using alm::JsonType;

namespace {

std::string optionalString(const JsonType& args, const char* key) {
    return args.is_object() && args.contains(key) ? args.at(key).get<std::string>() : std::string();
}

}  // namespace

ConfigurationService::ConfigurationService(const alm::ProjectServicePlatform& platform)
    : ProjectScopedService(platform)
    , layouts_(std::make_unique<alm::detail::ProjectLayouts>(platform.getProjectPath().utf8())) {}

ConfigurationService::~ConfigurationService() = default;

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
    return {{"result", layouts_->read(layoutName, locale, sourceFile)}};
}

JsonType ConfigurationService::saveLayout(const JsonType& args) {
    const std::string sourceFile = optionalString(args, "sourceFile");
    const bool overwrite =
        args.is_object() && args.contains("overwrite") ? args.at("overwrite").get<bool>() : false;
    const std::string locale = alm::detail::requireString(args, "locale");
    const std::string version = alm::detail::requireString(args, "version");
    const JsonType& layout = alm::detail::requireArgument(args, "layout");
    const auto saved = layouts_->save(layout, version, locale, overwrite, sourceFile);
    const auto project = fl::filesystem::basic_path(getServiceProjectPath());
    if (saved.madeOwnFile) {
        // From now on the project's dashboards come from its own file.
        alm::GlobalProjectObserver::get()->notifyLayoutFileChosen(
            project, fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(saved.file.string())));
    }
    JsonType event = saved.reply;
    event["layoutName"] = layout.at("Name");
    emitGenericEvent(u"layoutSaved", event);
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
        {
            std::lock_guard lock(data_->mutex);
            data_->configuration[key] = value;
        }
        emitGenericEvent(u"configurationChanged", {{"key", key}, {"value", value}});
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
