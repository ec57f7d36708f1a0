#include "alm/ProjectService.hpp"

#include "Journal.hpp"
#include "ProjectData.hpp"
#include "fl/i18n/Unicode.hpp"

namespace alm {

std::span<const DeclaredCall> ProjectService::declaredCalls() {
    static constexpr DeclaredCall calls[] = {
        {"getProjectInfo", CallScope::View},
        {"setProjectName", CallScope::Full},
        {"getJournal", CallScope::View},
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
        std::string oldName;
        {
            std::lock_guard lock(data_->mutex);
            oldName = std::exchange(data_->name, newName);
        }
        emitJournaled("projectNameChanged", {{"name", std::move(newName)}}, {{"old", oldName}});
        return {{"result", nullptr}};
    }
    if (name == "getJournal") {
        return {{"result", data_->journal->read(args)}};
    }
    return nullptr;
}

}  // namespace alm
