/*
 * Looks files up by path, and reads, hashes and compresses those without a current entry. A lookup
 * takes the file's identity and tries the table; on a miss it reads the file, takes the identity
 * again and decides whether the result may be stored. The mutex is released during that work, so
 * two threads may build the same file at once, and the later one replaces the earlier entry.
 * Results are shared pointers and outlive their entry.
 */
#include "bridge/transport/FileCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <openssl/evp.h>

#include "bridge/transport/Compression.hpp"

namespace orlix::bridge {

namespace {

// Closes its descriptor on each return path of the lookup. A negative value from a failed open is
// left alone, and copying is deleted because two owners would close the same number twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Reads to the end; false on a read error.
bool readAll(int fd, std::uint64_t expected, std::string& out) {
    // With 10 bytes expected, the first read can fill the buffer, which then grows to 11; the next
    // read returns 0 and the text is cut back to 10. A file that shrank is cut to what was read in
    // the same way.
    out.resize(expected);
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) {
            // One more byte would mean the file grew since its size was taken.
            out.resize(out.size() + 1);
        }
        const auto count = ::read(fd, out.data() + done, out.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            out.resize(done);
            return true;
        }
        done += static_cast<std::size_t>(count);
        if (done > FileCache::kMaxFileBytes) {
            return false;
        }
    }
}

// 128 bits of the content's SHA-256, in hex and quoted: a strong tag.
std::string entityTagOf(const std::string& content) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        length = 0;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    // At most 16 bytes make 32 hex digits, high half first: the byte 0xa3 gives `a3`.
    for (unsigned int i = 0; i < std::min(length, 16u); ++i) {
        tag += kHex[digest[i] >> 4];
        tag += kHex[digest[i] & 0xf];
    }
    tag += '"';
    return tag;
}

// A coded form is kept only when it saves something.
std::shared_ptr<const std::string> worthKeeping(std::optional<std::string> coded,
                                                const std::string& identity) {
    if (!coded || coded->size() >= identity.size()) {
        return nullptr;
    }
    return std::make_shared<const std::string>(std::move(*coded));
}

}  // namespace

FileCache::FileCache(std::uint64_t budgetBytes) : budgetBytes_(budgetBytes) {}

std::optional<FileCache::Identity> FileCache::identityOf(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return Identity{static_cast<std::uint64_t>(status.st_dev),
                    static_cast<std::uint64_t>(status.st_ino),
                    static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                    nanoseconds(status.st_ctim)};
}

std::shared_ptr<const CachedFile> FileCache::find(const std::filesystem::path& file,
                                                  bool compressible) {
    const auto before = identityOf(file);
    if (!before || before->size > kMaxFileBytes) {
        return nullptr;
    }
    const std::string key = file.string();
    if (auto found = kept(key, *before)) {
        return found;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The later of the two times counts, because a program can set a modification time back while
    // the change time moves on. A file changed 40 ms ago is under the 100 ms limit; a time in the
    // future gives a negative age and does not count as settled either.
    const bool settled =
        nanoseconds(now) - std::max(before->modified, before->changed) > kSettleTime;
    // Without blocking: a FIFO swapped in after the check must not hold the io thread.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    // Checks the opened descriptor, as the path may have come to name something else since the
    // first look.
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return nullptr;
    }
    auto content = std::make_shared<std::string>();
    if (!readAll(fd.get(), static_cast<std::uint64_t>(opened.st_size), *content)) {
        return nullptr;
    }
    const auto after = identityOf(file);
    const bool unchanged = after && *after == *before &&
                           static_cast<std::uint64_t>(opened.st_ino) == before->inode &&
                           content->size() == before->size;

    auto cached = std::make_shared<CachedFile>();
    cached->entityTag = entityTagOf(*content);
    cached->identity = content;
    bool fits = false;
    {
        const std::lock_guard lock(mutex_);
        const auto old = entries_.find(key);
        const std::uint64_t freed = old == entries_.end() ? 0 : old->second.bytes;
        // A first estimate without the coded forms, to avoid compressing what cannot be stored.
        // With a budget of 100, 90 kept and an old entry of 30, a file of 35 gives 95 and fits.
        // Other threads may add entries once the lock is released, so `keep` decides again.
        fits = keptBytes_ - freed + content->size() <= budgetBytes_;
    }
    if (fits && compressible) {
        cached->gzip = worthKeeping(gzipCompressed(*content), *content);
        cached->brotli = worthKeeping(brotliCompressed(*content), *content);
    }
    if (fits && unchanged && settled) {
        keep(key, *before, cached);
    }
    return cached;
}

std::shared_ptr<const CachedFile> FileCache::kept(const std::string& key,
                                                  const Identity& identity) {
    const std::lock_guard lock(mutex_);
    const auto entry = entries_.find(key);
    if (entry == entries_.end() || !(entry->second.identity == identity)) {
        return nullptr;
    }
    return entry->second.file;
}

void FileCache::keep(const std::string& key, const Identity& identity,
                     std::shared_ptr<const CachedFile> file) {
    const auto bytesOf = [](const std::shared_ptr<const std::string>& text) -> std::uint64_t {
        return text ? text->size() : 0;
    };
    const std::uint64_t bytes =
        bytesOf(file->identity) + bytesOf(file->gzip) + bytesOf(file->brotli);
    const std::lock_guard lock(mutex_);
    // A new key gets an empty entry of 0 bytes, so adding and replacing share the same arithmetic.
    // The old bytes come off first; if the new total is still over the budget, the key goes
    // altogether, and the outdated version with it.
    auto& entry = entries_[key];
    keptBytes_ -= entry.bytes;
    if (keptBytes_ + bytes > budgetBytes_) {
        entries_.erase(key);
        return;
    }
    keptBytes_ += bytes;
    entry = Entry{identity, std::move(file), bytes};
}

}  // namespace orlix::bridge
