#include "GrantStore.hpp"

#include "GrantToken.hpp"

namespace orlix::program {

namespace {

// A use is written when the time on file is this much older.
constexpr auto kUseWriteInterval = std::chrono::minutes(1);

}  // namespace

GrantStore::GrantStore(GrantFile file, Clock now)
    : file_(std::move(file)), now_(std::move(now)), watched_(file_.path()) {}

GrantStore::~GrantStore() {
    stopWatching();
}

GrantTime GrantStore::systemNow() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

bool GrantStore::refresh() {
    const GrantTime now = now_();
    bool changed = false;
    if (watched_.changed()) {
        reread();
        changed = true;
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, grant] : grants_) {
            changed = changed ||
                      (grant.expires && *grant.expires > lastRefresh_ && *grant.expires <= now);
        }
    }
    lastRefresh_ = now;
    writeDueUses();
    return changed;
}

void GrantStore::reread() {
    std::map<std::string, Grant, std::less<>> grants;
    std::optional<std::string> problem;
    try {
        for (auto& grant : file_.read()) {
            grants.emplace(grant.id, std::move(grant));
        }
    } catch (const GrantFileError& error) {
        problem = error.what();
    }
    std::lock_guard lock(mutex_);
    grants_ = std::move(grants);
    problem_ = std::move(problem);
}

GrantStore::Verdict GrantStore::verdictOf(const Grant& grant, GrantTime now) const {
    if (grant.revoked) {
        return Verdict::Revoked;
    }
    return grant.expiredAt(now) ? Verdict::Expired : Verdict::Valid;
}

GrantStore::Match GrantStore::match(std::string_view token) const {
    const GrantTime now = now_();
    std::lock_guard lock(mutex_);
    const auto found = grants_.find(grantIdOf(token));
    if (found == grants_.end() ||
        !grantTokenMatches(found->second.salt, found->second.hash, token)) {
        return {};
    }
    const Grant& grant = found->second;
    return {verdictOf(grant, now), grant.id, grant.label, grant.layouts};
}

GrantStore::Verdict GrantStore::verdictOf(std::string_view id) const {
    const GrantTime now = now_();
    std::lock_guard lock(mutex_);
    const auto found = grants_.find(id);
    return found == grants_.end() ? Verdict::None : verdictOf(found->second, now);
}

void GrantStore::noteUse(std::string_view id) {
    const GrantTime now = now_();
    std::lock_guard lock(mutex_);
    if (grants_.contains(id)) {
        uses_.insert_or_assign(std::string(id), now);
    }
}

void GrantStore::writeDueUses() {
    std::map<std::string, GrantTime, std::less<>> due;
    {
        std::lock_guard lock(mutex_);
        for (auto it = uses_.begin(); it != uses_.end();) {
            const auto grant = grants_.find(it->first);
            const bool gone = grant == grants_.end();
            if (!gone && grant->second.lastUsed &&
                it->second < *grant->second.lastUsed + kUseWriteInterval) {
                ++it;  // not due yet: kept for a later write
                continue;
            }
            if (!gone) {
                due.insert(*it);
            }
            it = uses_.erase(it);
        }
    }
    if (due.empty()) {
        return;
    }
    try {
        file_.change([&](std::vector<Grant>& grants) {
            bool changed = false;
            for (auto& grant : grants) {
                const auto use = due.find(grant.id);
                if (use != due.end() && (!grant.lastUsed || *grant.lastUsed < use->second)) {
                    grant.lastUsed = use->second;
                    changed = true;
                }
            }
            return changed;
        });
    } catch (const GrantFileError& error) {
        // The grants themselves are what counts: a use that cannot be written is forgotten,
        // and the next reread says what is wrong with the file.
        std::lock_guard lock(mutex_);
        problem_ = error.what();
    }
}

std::optional<std::string> GrantStore::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void GrantStore::startWatching(std::chrono::milliseconds interval, std::function<void()> changed) {
    stopWatching();
    {
        std::lock_guard lock(watchMutex_);
        stopping_ = false;
    }
    watcher_ = std::thread([this, interval, changed = std::move(changed)] {
        std::unique_lock lock(watchMutex_);
        while (!stopping_) {
            lock.unlock();
            if (refresh() && changed) {
                changed();
            }
            lock.lock();
            watchWake_.wait_for(lock, interval, [this] { return stopping_; });
        }
    });
}

void GrantStore::stopWatching() {
    if (!watcher_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(watchMutex_);
        stopping_ = true;
    }
    watchWake_.notify_all();
    watcher_.join();
}

}  // namespace orlix::program
