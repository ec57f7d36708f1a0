/*
 * Tells the layout store which file each project uses, first for the projects already open and
 * then on each signal from the project observer. Both ways end in pointStoreAt, which reaches the
 * store by class and method name. The signal handler moves that call to the main thread when it
 * arrives on another one.
 */
#include "LayoutFileBinding.hpp"

#include <chrono>
#include <future>
#include <iostream>
#include <memory>

#include "alm/GlobalProjectFactory.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "foundation/core/except/IException.hpp"
#include "metric/ConfigurationService.hpp"
#include "ocos/Errors.hpp"
#include "ocos/invoke/Invoke.hpp"
#include "orlix/host/MainThread.hpp"

namespace orlix::lua {

namespace {

// Bounds the wait, so a main thread that is busy, or itself waiting for the reporting thread,
// cannot block that thread for good.
constexpr auto mainThreadWait = std::chrono::seconds(5);

// Main thread only: the store's setLayoutConfigFile for that project. The project path is its
// native form, the text pages and scripts name the project by.
void pointStoreAt(const fl::filesystem::basic_path& project,
                  const fl::filesystem::basic_path& file) {
    // Errors end here, so the posted task still reaches set_value and the constructor goes on to
    // its next project.
    try {
        const auto store = ocos::invoke::construct("dashboard.internal.UiConfiguration");
        const ocos::ArrayPtr projectText(oxCreateString_UTF16(project.native()));
        const ocos::ArrayPtr fileText(oxCreateString_UTF16(file.native()));
        ocos::invoke::callMethod("setLayoutConfigFile",
                                 {store.at(0).get(), projectText.get(), fileText.get()});
        ocos::invoke::release(store.at(0).get());
    } catch (const foundation::core::except::IUserException& error) {
        // Without the module there is no store to point.
        if (error.GetID() !=
            std::string(ocos::errors::catalog) + ":" + ocos::errors::UnknownClass) {
            std::cerr << "orlix: cannot use the layout file " << file.utf8() << ": " << error.what()
                      << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "orlix: cannot use the layout file " << file.utf8() << ": " << error.what()
                  << "\n";
    }
}

void onLayoutFileChosen(const fl::filesystem::basic_path& project,
                        const fl::filesystem::basic_path& file) {
    auto& mainThread = orlix::host::MainThread::instance();
    // Posting and then waiting here would block the very thread that has to run the task.
    if (mainThread.isMainThread()) {
        pointStoreAt(project, file);
        return;
    }
    // Shared, because after a timeout this function returns while the task may still be queued;
    // the task also has its own copies of the paths.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // When post returns false, there is no wait.
    if (mainThread.post([project, file, done] {
            pointStoreAt(project, file);
            done->set_value();
        })) {
        finished.wait_for(mainThreadWait);
    }
}

}  // namespace

LayoutFileBinding::LayoutFileBinding() {
    // Connected before the scan, so a file chosen in between is not missed; at worst a project is
    // set twice.
    connection_ = alm::GlobalProjectObserver::get()->onLayoutFileChosen(onLayoutFileChosen);
    for (const auto& project : alm::GlobalProjectFactory::get()->getOpenProjects()) {
        if (const auto configuration = metric::ConfigurationService::get(project)) {
            if (const auto file = configuration->projectLayoutFile()) {
                pointStoreAt(project, *file);
            }
        }
    }
}

// A plain signals2 connection does not disconnect when destroyed, so this must be explicit.
LayoutFileBinding::~LayoutFileBinding() {
    connection_.disconnect();
}

}  // namespace orlix::lua
