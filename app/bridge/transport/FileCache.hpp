#pragma once

// The static files as they are served: each file's bytes, its strong entity tag (from its
// content) and its gzip and brotli forms, made once when the file is first asked for and kept
// in memory, so that a page's load costs reads and no compression.
//
// An entry belongs to one version of its file: every lookup compares the file's identity
// (device, inode, size, change and modification times, in nanoseconds) with the entry's, and a
// file that changed is read and compressed again, so a stale compressed form is never served
// for a changed original. A file is kept only when its identity before and after its read
// agree and it last changed more than `kSettleTime` before the read: file times advance by
// the kernel's clock tick, so a same-size change in the tick of the read would otherwise leave
// the identity as it was. Until then it is read (and coded) for each request.
//
// Bounds: a file above `kMaxFileBytes` is not read here (the caller streams it); once the kept
// bytes reach the budget, further files are read for each request and served uncompressed.
//
// Threads: `find` may be called from any thread at the same time (one mutex around the table;
// reading and compressing happen outside it).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace orlix::bridge {

struct CachedFile {
    std::shared_ptr<const std::string> identity;
    // Null where the coding was not worth it (a type that is compressed already, or a form no
    // smaller than the file).
    std::shared_ptr<const std::string> gzip;
    std::shared_ptr<const std::string> brotli;
    // The quoted strong tag of the file's bytes; each coded form's tag adds its coding's name.
    std::string entityTag;
};

class FileCache {
  public:
    static constexpr std::uint64_t kMaxFileBytes = 8 * 1024 * 1024;
    static constexpr std::int64_t kSettleTime = 100'000'000;  // ns, ten ticks at the coarsest

    explicit FileCache(std::uint64_t budgetBytes);

    // The file as it is now, with its coded forms when `compressible`; null when it cannot be
    // read as a regular file of at most kMaxFileBytes.
    std::shared_ptr<const CachedFile> find(const std::filesystem::path& file, bool compressible);

  private:
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t modified = 0;  // ns
        std::int64_t changed = 0;   // ns
        bool operator==(const Identity&) const = default;
    };
    struct Entry {
        Identity identity;
        std::shared_ptr<const CachedFile> file;
        std::uint64_t bytes = 0;
    };

    std::shared_ptr<const CachedFile> kept(const std::string& key, const Identity& identity);
    void keep(const std::string& key, const Identity& identity,
              std::shared_ptr<const CachedFile> file);
    static std::optional<Identity> identityOf(const std::filesystem::path& file);

    const std::uint64_t budgetBytes_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;  // by canonical path
    std::uint64_t keptBytes_ = 0;
};

}  // namespace orlix::bridge
