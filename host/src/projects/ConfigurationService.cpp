#include "metric/ConfigurationService.hpp"

#include "ProjectData.hpp"

namespace metric {

using alm::JsonType;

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
    return nullptr;
}

}  // namespace metric
