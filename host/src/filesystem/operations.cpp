#include "fl/filesystem/operations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "fl/i18n/Unicode.hpp"

namespace fl::filesystem {

namespace {

std::mutex installMutex;
basic_path installSetting;

ustring programFolder() {
    std::vector<char> buffer(4096);
    const auto length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return detail::make_native_form(u".", true);
    }
    const ustring exe = i18n::utf8_to_ustring(std::string(buffer.data(), std::size_t(length)));
    ustring folder = detail::extract_parent_path(exe);
    if (detail::extract_filename(folder) == u"bin") {
        folder = detail::extract_parent_path(folder);
    }
    return folder;
}

}  // namespace

basic_path get_install_path() {
    {
        std::lock_guard lock(installMutex);
        if (!installSetting.empty()) {
            return installSetting;
        }
    }
    // getenv is safe here: the host never changes its environment after start-up.
    if (const char* root = std::getenv("ORLIX_ROOT"); root != nullptr && *root != '\0') {
        return detail::make_native_form(i18n::utf8_to_ustring(root), true);
    }
    return programFolder();
}

void set_install_path(const basic_path& root) {
    basic_path normal = detail::make_native_form(root.native(), true);
    std::lock_guard lock(installMutex);
    installSetting = std::move(normal);
}

namespace {

// stat() of `path`; nothing for a missing entry (see exists()), an error for a failed check.
std::optional<struct stat> statOf(const basic_path& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    const std::string native = detail::make_native_access_form_with_cleanup(path);
    if (native.find('\0') != std::string::npos) {
        return std::nullopt;  // no file has such a name; the system call would see a shorter one
    }
    struct stat info {};
    if (::stat(native.c_str(), &info) == 0) {
        return info;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return std::nullopt;
    }
    throw std::system_error(errno, std::generic_category(), "cannot check '" + native + "'");
}

}  // namespace

bool exists(const basic_path& path) {
    return statOf(path).has_value();
}

bool is_regular_file(const basic_path& path) {
    const auto info = statOf(path);
    return info && S_ISREG(info->st_mode);
}

}  // namespace fl::filesystem
