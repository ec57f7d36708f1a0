#include "alm/GlobalProjectObserver.hpp"

#include "ProjectData.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "fl/i18n/Unicode.hpp"
#include "runtime/HostLog.hpp"

namespace alm {

namespace {

// Observer notifications come from open/close, which must complete whatever a listener does.
template <class Notify>
void notifySafely(const char* what, Notify&& notify) {
    try {
        // A slot that throws ends the emission of its signal, so slots due to run after it are not
        // called that time.
        notify();
    } catch (const std::exception& e) {
        orlix::host::detail::logHostError("alm",
                                          std::string(what) + " listener threw: " + e.what());
    } catch (...) {
        orlix::host::detail::logHostError("alm", std::string(what) + " listener threw");
    }
}

}  // namespace

std::shared_ptr<GlobalProjectObserver> GlobalProjectObserver::get() {
    static const auto instance = std::make_shared<GlobalProjectObserver>();
    return instance;
}

// The returned connection does not disconnect when it is destroyed. A caller whose handler uses
// state that may die first must disconnect it, or hold it in a scoped_connection.
boost::signals2::connection GlobalProjectObserver::onProjectClosed(
    const ProjectClosedHandler& handler) {
    return projectClosed_.connect(handler);
}

boost::signals2::connection GlobalProjectObserver::onLayoutFileChosen(
    const LayoutFileHandler& handler) {
    return layoutFileChosen_.connect(handler);
}

void GlobalProjectObserver::notifyLayoutFileChosen(const fl::filesystem::basic_path& project,
                                                   const fl::filesystem::basic_path& file) {
    notifySafely("onLayoutFileChosen", [&] { layoutFileChosen_(project, file); });
}

void GlobalProjectObserver::notifyProjectOpened(const fl::filesystem::basic_path& path,
                                                const std::string& name) {
    notifySafely("projectOpened", [&] {
        // The folder has a key of its own: "projectPath" is the emitting service's path, which
        // is empty for the observer and is set as such by whoever forwards the event.
        emitGenericEvent(u"projectOpened", {{"folder", path.utf8()}, {"name", name}});
    });
}

void GlobalProjectObserver::notifyProjectClosed(const fl::filesystem::basic_path& path) {
    // The signal and the generic event are guarded separately, so a close handler that throws does
    // not keep the generic event from being sent.
    notifySafely("onProjectClosed", [&] { projectClosed_(path); });
    notifySafely("projectClosed", [&] {
        emitGenericEvent(u"projectClosed", {{"folder", path.utf8()}});
    });
}

std::span<const DeclaredCall> GlobalProjectObserver::declaredCalls() {
    static constexpr DeclaredCall calls[] = {
        {"getOpenProjects", CallScope::View},
        {"isProjectOpen", CallScope::View},
    };
    return calls;
}

JsonType GlobalProjectObserver::serviceCallImpl(const std::string& name, const JsonType& args,
                                                std::shared_ptr<OperationStatus>) {
    const auto factory = GlobalProjectFactory::get();
    if (name == "getOpenProjects") {
        JsonType paths = JsonType::array();
        for (const auto& path : factory->getOpenProjects()) {
            paths.push_back(path.utf8());
        }
        return {{"result", paths}};
    }
    if (name == "isProjectOpen") {
        const auto path = fl::i18n::utf8_to_ustring(detail::requireString(args, "projectPath"));
        // An empty path gives false, because findPlatform answers null for it.
        return {{"result", factory->findPlatform(path) != nullptr}};
    }
    return nullptr;
}

}  // namespace alm
