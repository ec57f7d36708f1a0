#include "alm/ArtifactService.hpp"

#include "ProjectData.hpp"

namespace alm {

std::span<const DeclaredCall> ArtifactService::declaredCalls() {
    static constexpr DeclaredCall calls[] = {
        {"getArtifacts", CallScope::View},
        {"getArtifact", CallScope::View},
        {"addArtifact", CallScope::Full},
        {"removeArtifact", CallScope::Full},
    };
    return calls;
}

JsonType ArtifactService::serviceCallImpl(const std::string& name, const JsonType& args,
                                          std::shared_ptr<OperationStatus>) {
    if (name == "getArtifacts") {
        std::lock_guard lock(data_->mutex);
        return {{"result", data_->artifacts}};
    }
    if (name == "getArtifact") {
        const std::string id = detail::requireString(args, "artifactId");
        std::lock_guard lock(data_->mutex);
        return {{"result", detail::findArtifact(*data_, id)}};
    }
    if (name == "addArtifact") {
        std::string displayName;
        if (args.is_object() && args.contains("name")) {
            displayName = args.at("name").get<std::string>();
        }
        const std::string artifactClass = detail::requireString(args, "artifactClass");
        const std::string id = detail::requireString(args, "artifactId");
        if (id.empty()) {
            detail::throwInvalid("artifactId", "empty id");
        }
        // An absent or empty name falls back to the id. The same object then serves the list, the
        // event and the reply.
        JsonType artifact = {
            {"id", id}, {"class", artifactClass}, {"name", displayName.empty() ? id : displayName}};
        {
            // The search and the insertion share one lock, so two calls with the same id cannot
            // both succeed.
            std::lock_guard lock(data_->mutex);
            for (const auto& existing : data_->artifacts) {
                if (existing.at("id") == id) {
                    detail::throwInvalid("artifactId", "an artifact with that id exists");
                }
            }
            data_->artifacts.push_back(artifact);
        }
        emitGenericEvent(u"artifactAdded", {{"artifact", artifact}});
        return {{"result", artifact}};
    }
    if (name == "removeArtifact") {
        const std::string id = detail::requireString(args, "artifactId");
        bool removed = false;
        {
            std::lock_guard lock(data_->mutex);
            auto& list = data_->artifacts;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->at("id") == id) {
                    list.erase(it);
                    // Results are keyed by artifact id. Left behind, they would pass to a later
                    // artifact with the same id, whose run count would then not start from zero.
                    data_->results.erase(id);
                    removed = true;
                    // The erase has invalidated the iterator, so the loop must end here; ids are
                    // unique, so there is no second match.
                    break;
                }
            }
        }
        if (removed) {
            emitGenericEvent(u"artifactRemoved", {{"artifactId", id}});
        }
        // Removing an unknown id is no error: the reply is false and no event is sent.
        return {{"result", removed}};
    }
    return nullptr;
}

}  // namespace alm
