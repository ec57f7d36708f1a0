#include "fl/filesystem/operations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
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

bool exists(const basic_path& path) {
    if (path.empty()) {
        return false;
    }
    const std::string native = detail::make_native_access_form_with_cleanup(path);
    if (native.find('\0') != std::string::npos) {
        return false;  // no file has such a name; the system call would see a shorter one
    }
    struct stat info {};
    if (::stat(native.c_str(), &info) == 0) {
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    throw std::system_error(errno, std::generic_category(), "cannot check '" + native + "'");
}

}  // namespace fl::filesystem
