#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "GrantStore.hpp"
#include "bridge/GrantCheck.hpp"

// The view grants as a serving program hands them to its bridge: the grant store, answering
// the bridge's questions, and watching the grants file so that the bridge hears of a revoke or an
// expiry (`changed`) and ends the pages of that grant.
//
// Thread safety: as GrantStore's; `changed` runs on the store's watch thread.
namespace orlix::program {

class ServedGrants final : public bridge::GrantCheck {
  public:
    // Reads the file once now, so that the first page finds the grants.
    explicit ServedGrants(GrantFile file, GrantStore::Clock now = GrantStore::systemNow);

    Grant match(std::string_view token) const override;
    Verdict verdictOf(std::string_view id) const override;
    void noteUse(std::string_view id) override;

    // Watches the file every `interval`; `changed` after a change or an expiry. stopWatching (or
    // the destructor) ends it, before whatever `changed` reaches goes.
    void startWatching(std::chrono::milliseconds interval, std::function<void()> changed);
    void stopWatching();

    const GrantStore& store() const { return store_; }

  private:
    GrantStore store_;
};

}  // namespace orlix::program
