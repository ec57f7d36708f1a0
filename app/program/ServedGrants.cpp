#include "ServedGrants.hpp"

#include <utility>

namespace orlix::program {

namespace {

bridge::GrantCheck::Verdict bridgeVerdict(GrantStore::Verdict verdict) {
    switch (verdict) {
        case GrantStore::Verdict::Valid:
            return bridge::GrantCheck::Verdict::Valid;
        case GrantStore::Verdict::Expired:
            return bridge::GrantCheck::Verdict::Expired;
        case GrantStore::Verdict::Revoked:
            return bridge::GrantCheck::Verdict::Revoked;
        case GrantStore::Verdict::None:
            break;
    }
    return bridge::GrantCheck::Verdict::None;
}

}  // namespace

ServedGrants::ServedGrants(GrantFile file, GrantStore::Clock now)
    : store_(std::move(file), std::move(now)) {
    store_.refresh();
}

bridge::GrantCheck::Grant ServedGrants::match(std::string_view token) const {
    auto found = store_.match(token);
    return {bridgeVerdict(found.verdict), std::move(found.id), std::move(found.label),
            std::move(found.layouts)};
}

bridge::GrantCheck::Verdict ServedGrants::verdictOf(std::string_view id) const {
    return bridgeVerdict(store_.verdictOf(id));
}

void ServedGrants::noteUse(std::string_view id) {
    store_.noteUse(id);
}

void ServedGrants::startWatching(std::chrono::milliseconds interval,
                                 std::function<void()> changed) {
    store_.startWatching(interval, std::move(changed));
}

void ServedGrants::stopWatching() {
    store_.stopWatching();
}

}  // namespace orlix::program
