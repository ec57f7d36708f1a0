#pragma once

#include <filesystem>

// Loads the module and calls its initialisation entry point, as the host does for a module.
//
// The module stays loaded for the life of the process: the host keeps its classes registered
// and its exit-time object may still be notified at the end. Main thread, with the host
// running.
namespace orlix::program {

// Throws std::runtime_error when the library cannot be loaded or lacks its entry point.
void loadModule(const std::filesystem::path& library);

}  // namespace orlix::program
