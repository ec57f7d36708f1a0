/*
 * Settles the installation root and refuses one without the module. A given root is first stored
 * in the host library and then read back from it, so the program and the host agree on one path.
 */
#include "Installation.hpp"

#include <stdexcept>
#include <system_error>

#include "fl/filesystem/operations.hpp"
#include "fl/i18n/Unicode.hpp"

namespace orlix::program {

Installation Installation::locate(const std::optional<std::string>& root) {
    if (root) {
        std::error_code error;
        // A relative root counts from the current folder. From /home/build, "../inst" becomes
        // /home/build/../inst, which lexically_normal shortens to /home/inst without resolving
        // links.
        const auto absolute = std::filesystem::absolute(*root, error);
        if (error || !std::filesystem::is_directory(absolute)) {
            throw std::runtime_error("--root: no such folder: " + *root);
        }
        fl::filesystem::set_install_path(fl::filesystem::basic_path(
            fl::i18n::utf8_to_ustring(absolute.lexically_normal().string())));
    }
    Installation installation;
    installation.root_ = std::filesystem::path(
        fl::i18n::ustring_to_utf8(fl::filesystem::get_install_path().native()));
    if (!std::filesystem::exists(installation.module())) {
        throw std::runtime_error("the module is missing: " + installation.module().string() +
                                 " (set the installation root with --root or ORLIX_ROOT)");
    }
    return installation;
}

}  // namespace orlix::program
