#include "WatchedFile.hpp"

namespace orlix::program {

bool WatchedFile::Seen::operator==(const Seen& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

bool WatchedFile::changed() {
    struct stat info {};
    std::optional<Seen> now;
    if (::stat(path_.c_str(), &info) == 0) {
        now = Seen{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    }
    const bool differs = !seen_ || *seen_ != now;
    seen_ = now;
    return differs;
}

}  // namespace orlix::program
