#include "alm/ProjectService.hpp"

#include "ProjectData.hpp"
#include "fl/i18n/Unicode.hpp"

namespace alm {

std::span<const DeclaredCall> ProjectService::declaredCalls() {
    static constexpr DeclaredCall calls[] = {
        {"getProjectInfo", CallScope::View},
        {"setProjectName", CallScope::Full},
    };
    return calls;
}

JsonType ProjectService::serviceCallImpl(const std::string& name, const JsonType& args,
                                         std::shared_ptr<OperationStatus>) {
    if (name == "getProjectInfo") {
        std::lock_guard lock(data_->mutex);
        return {{"result",
                 {{"name", data_->name},
                  {"projectPath", fl::i18n::ustring_to_utf8(getServiceProjectPath())},
                  {"artifactCount", data_->artifacts.size()}}}};
    }
    if (name == "setProjectName") {
        std::string newName = detail::requireString(args, "name");
        {
            std::lock_guard lock(data_->mutex);
            data_->name = newName;
        }
        emitGenericEvent(u"projectNameChanged", {{"name", std::move(newName)}});
        return {{"result", nullptr}};
    }
    return nullptr;
}

}  // namespace alm
