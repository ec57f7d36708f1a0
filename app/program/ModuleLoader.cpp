/*
 * Loads a shared library and runs its entry point once per call. The handle is not closed on any
 * path, so the library stays mapped.
 */
#include "ModuleLoader.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace orlix::program {

namespace {
// The entry points under their C++ names: void OrlixInitialize_dashboard_ui().
constexpr const char* initializeSymbol = "_Z28OrlixInitialize_dashboard_uiv";
}  // namespace

void loadModule(const std::filesystem::path& library) {
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
    // module's symbols from libraries loaded afterwards.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        throw std::runtime_error("cannot load the module: " +
                                 std::string(error != nullptr ? error : library.string()));
    }
    // dlsym knows only the mangled name, which encodes the parameter list, so an entry point with
    // other parameters would not be found.
    auto* initialize = reinterpret_cast<void (*)()>(dlsym(handle, initializeSymbol));
    if (initialize == nullptr) {
        throw std::runtime_error("the module " + library.string() +
                                 " has no initialisation entry point");
    }
    initialize();
}

}  // namespace orlix::program
