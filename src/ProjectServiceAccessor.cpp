/*
 * Turns a request's "projectPath" into a service connector or a host path, both starting from
 * UTF-8 text.
 */
#include "ProjectServiceAccessor.hpp"

#include "fl/i18n/Unicode.hpp"

namespace dashboard {

std::shared_ptr<alm::IServiceConnector> ProjectServiceAccessor::getConnector(
    const FrontEndMessage& /*message*/, const alm::JsonType& payload) {
    if (!payload.is_object()) {
        return nullptr;
    }
    const auto found = payload.find("projectPath");
    if (found == payload.end()) {
        return nullptr;
    }
    // True lets the lookup create the service, unlike the first subscription pass, which calls
    // connectorFactory with false.
    return connectorFactory(found->get<std::string>(), true);
}

fl::filesystem::basic_path toProjectHostPath(const std::string& projectPath) {
    ustring text = fl::i18n::utf8_to_ustring(projectPath);
    if (text.empty()) {
        return {};
    }
    return fl::filesystem::detail::make_native_form(text);
}

}  // namespace dashboard
