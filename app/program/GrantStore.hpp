#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "GrantFile.hpp"
#include "WatchedFile.hpp"

// The view grants as a running server holds them: which grant a page's token is (none, a live
// one, one that expired, one that was revoked), kept up to date from the grants file without a
// look at the disk per request. A watch thread (startWatching) polls the file's stat four times
// a second and rereads it when it changed, so a new grant or a revoke counts within a second;
// it also notices when a grant's expiry passes, and calls the owner's `changed` then, so that
// the pages of an ended grant can be closed.
//
// A file that cannot be read as grants (another user's, open to others, not TOML) ends every
// grant until it is mended: problem() then says why, and no view token matches.
//
// When a grant was last used: noteUse() records it in memory (no disk on the request path);
// the watch thread writes it to the file when the time on file is a minute or more older, so
// at most once a minute per grant, under the file's lock like any change.
//
// Thread safety: match, verdictOf, noteUse and problem may be called from any thread at any
// time; refresh from one thread only, the watch thread while it runs; `changed` runs on the
// watch thread.
namespace orlix::program {

class GrantStore {
  public:
    enum class Verdict { None, Valid, Expired, Revoked };

    struct Match {
        Verdict verdict = Verdict::None;
        // The grant's, for every verdict but None.
        std::string id;
        std::string label;
        std::vector<std::string> layouts;  // empty: every layout
    };

    using Clock = std::function<GrantTime()>;

    // `now` tells the time (tests give their own clock). Reads nothing before refresh().
    explicit GrantStore(GrantFile file, Clock now = systemNow);
    ~GrantStore();
    GrantStore(const GrantStore&) = delete;
    GrantStore& operator=(const GrantStore&) = delete;

    // Rereads the file if it changed and writes the uses that are due. True when what a token
    // matches may have changed since the previous call: the grants changed, or one expired.
    // For an owner that polls on a timer of its own instead of startWatching.
    bool refresh();

    // Which grant `token` is. The token's hash is compared in constant time.
    Match match(std::string_view token) const;
    // What the grant `id` is now (a page's grant, looked at again): Valid, Expired, Revoked, or
    // None once it is gone from the file.
    Verdict verdictOf(std::string_view id) const;

    // Records that grant `id` was used now.
    void noteUse(std::string_view id);

    // Why the file cannot be used, if it cannot.
    std::optional<std::string> problem() const;

    // Starts the watch thread: refresh() every `interval`, and `changed` after each that
    // answered true. The destructor (or stopWatching) ends it.
    void startWatching(std::chrono::milliseconds interval, std::function<void()> changed);
    void stopWatching();

    static GrantTime systemNow();

  private:
    Verdict verdictOf(const Grant& grant, GrantTime now) const;
    void reread();
    void writeDueUses();

    const GrantFile file_;
    const Clock now_;
    WatchedFile watched_;  // the watch thread's (or refresh()'s caller's) only
    GrantTime lastRefresh_{};

    mutable std::mutex mutex_;
    std::map<std::string, Grant, std::less<>> grants_;
    std::map<std::string, GrantTime, std::less<>> uses_;  // noted, not yet on file
    std::optional<std::string> problem_;

    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace orlix::program
