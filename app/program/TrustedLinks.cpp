#include "TrustedLinks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orlix::program {

namespace {

// As many links as the kernel follows in one path, and as many retries of a name that
// changes under the walk.
constexpr int kMostSteps = 40;

std::system_error failure(int code, const char* what, const std::filesystem::path& shown) {
    return {code, std::generic_category(), std::string(what) + " " + shown.string()};
}

struct Name {
    std::string text;
    bool fromLink = false;  // a name of a link's target, through which nothing is created
};

void prependNames(std::deque<Name>& names, const std::filesystem::path& path, bool fromLink) {
    std::vector<Name> parts;
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") {
            parts.push_back({part.string(), fromLink});
        }
    }
    names.insert(names.begin(), parts.begin(), parts.end());
}

Descriptor openStart(int at, const std::filesystem::path& path) {
    Descriptor fd(openat(at, path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        throw failure(errno, "cannot open", path.is_absolute() ? "/" : ".");
    }
    return fd;
}

// The target of the link `name` in `folder` when this user or root owns it; none when `name`
// is no link (any more: it was replaced meanwhile, so it is looked at again). `openError` is
// why opening it with O_NOFOLLOW failed.
std::optional<std::filesystem::path> trustedLinkTarget(int folder, const std::string& name,
                                                       const std::filesystem::path& shown,
                                                       int openError) {
    const Descriptor link(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!link.valid() || fstat(link.get(), &info) != 0) {
        throw failure(errno, "cannot open", shown);
    }
    if (!S_ISLNK(info.st_mode)) {
        if (openError == ENOTDIR && !S_ISDIR(info.st_mode)) {
            throw failure(ENOTDIR, "cannot open", shown);
        }
        return std::nullopt;
    }
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        throw std::runtime_error(shown.string() +
                                 " is a symbolic link owned by another user, which is not "
                                 "followed");
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(link.get(), "", target.data(), target.size());
    if (length < 0) {
        throw failure(errno, "cannot read the link", shown);
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Opens `path` from `current` (shown as `shown`) name by name.
Descriptor walk(Descriptor current, std::filesystem::path shown, const std::filesystem::path& path,
                int flags, MissingFolders missing) {
    std::deque<Name> names;
    prependNames(names, path, false);
    if (names.empty()) {
        names.push_back({".", false});
    }
    for (int steps = 0; !names.empty();) {
        const Name name = names.front();
        names.pop_front();
        const auto here = shown / name.text;
        const int stepFlags = names.empty() ? flags : O_PATH | O_DIRECTORY;
        Descriptor next(
            openat(current.get(), name.text.c_str(), stepFlags | O_NOFOLLOW | O_CLOEXEC));
        if (next.valid()) {
            current = std::move(next);
            shown = here;
            continue;
        }
        const int error = errno;
        if (++steps > kMostSteps) {
            throw failure(ELOOP, "cannot open", here);
        }
        if (error == ENOENT && missing == MissingFolders::Create && !name.fromLink) {
            if (mkdirat(current.get(), name.text.c_str(), 0700) != 0 && errno != EEXIST) {
                throw failure(errno, "cannot create the folder", here);
            }
            names.push_front(name);
            continue;
        }
        if (error != ELOOP && error != ENOTDIR) {
            throw failure(error, "cannot open", here);
        }
        const auto target = trustedLinkTarget(current.get(), name.text, here, error);
        if (!target) {
            names.push_front(name);
            continue;
        }
        if (target->is_absolute()) {
            current = openStart(AT_FDCWD, *target);
            shown = "/";
        }
        prependNames(names, *target, true);
        if (names.empty()) {
            names.push_back({".", true});  // a link to a folder itself, such as "." or "/"
        }
    }
    return current;
}

}  // namespace

Descriptor openFollowingTrustedLinks(const std::filesystem::path& path, int flags,
                                     MissingFolders missing) {
    return walk(openStart(AT_FDCWD, path), path.is_absolute() ? "/" : "", path, flags, missing);
}

Descriptor openFollowingTrustedLinksIn(int folder, const std::filesystem::path& folderPath,
                                       const std::string& name, int flags) {
    Descriptor start(openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!start.valid()) {
        throw failure(errno, "cannot open", folderPath);
    }
    return walk(std::move(start), folderPath, name, flags, MissingFolders::Refuse);
}

}  // namespace orlix::program
