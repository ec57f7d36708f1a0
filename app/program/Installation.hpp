#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where the program finds what it ships. The build folder is itself an installation, and
// `cmake --install` lays out the same tree:
//
//   bin/orlix                     the program
//   lib/libdashboard_ui.so        the module (and the host library)
//   toolbox/orlix/startup.lua     the startup script of serve
//   toolbox/dashboard/...         the module's shipped layouts
//   demo/project/                 the demo project
//   www/                          the front end's page, when it is installed
//
// The root is the --root option, else ORLIX_ROOT, else the folder above the program's bin/
// folder (the host's own rule, fl::filesystem::get_install_path).
namespace orlix::program {

class Installation {
  public:
    // Settles the root (setting the host's installation path when `root` is given) and checks
    // that the module is there. Throws std::runtime_error naming what is missing.
    static Installation locate(const std::optional<std::string>& root);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path module() const { return root_ / "lib" / "libdashboard_ui.so"; }
    std::filesystem::path startupScript() const {
        return root_ / "toolbox" / "orlix" / "startup.lua";
    }
    std::filesystem::path demoProject() const { return root_ / "demo" / "project"; }
    std::filesystem::path frontEnd() const { return root_ / "www"; }

  private:
    std::filesystem::path root_;
};

}  // namespace orlix::program
