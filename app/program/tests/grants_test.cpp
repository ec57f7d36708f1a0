// The view grants' file and the store a server holds: what the file keeps (a hash, never a
// token), which files are refused, and what a running store sees of a new grant, a revoke and
// an expiry. Also the full token's rotation, and the durations `share create` takes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AccessToken.hpp"
#include "GrantFile.hpp"
#include "GrantStore.hpp"
#include "GrantToken.hpp"
#include "ScratchFolder.hpp"
#include "ServedGrants.hpp"
#include "ShareDuration.hpp"

namespace orlix::program {
namespace {

using namespace std::chrono_literals;
using Verdict = GrantStore::Verdict;

// Adds a grant to `file` as `share create` does; its token.
std::string addGrant(const GrantFile& file, std::vector<std::string> layouts = {},
                     std::optional<GrantTime> expires = std::nullopt) {
    std::string token;
    file.change([&](std::vector<Grant>& grants) {
        Grant grant;
        grant.id = newGrantId();
        token = newGrantToken(grant.id);
        grant.layouts = std::move(layouts);
        grant.created = GrantStore::systemNow();
        grant.expires = expires;
        grant.salt = newGrantSalt();
        grant.hash = grantTokenHash(grant.salt, token);
        grants.push_back(std::move(grant));
        return true;
    });
    return token;
}

void revokeGrant(const GrantFile& file, std::string_view id) {
    file.change([&](std::vector<Grant>& grants) {
        for (auto& grant : grants) {
            if (grant.id == id) {
                grant.revoked = GrantStore::systemNow();
            }
        }
        return true;
    });
}

// Polls `condition` for up to 10 s (a generous bound on a loaded machine, not a speed check).
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class GrantsTest : public ::testing::Test {
  protected:
    std::filesystem::path folder() const { return scratch_ / "orlix"; }
    GrantFile file() const { return GrantFile(folder() / "grants.toml"); }

    test::ScratchFolder scratch_;
};

TEST_F(GrantsTest, TheFileHoldsOnlyHashesAndReadsBackWhatWasWritten) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; ++i) {
        tokens.push_back(addGrant(file(), {"Quality", "Säle \"A\""}, GrantStore::systemNow() + 1h));
    }
    const auto text = test::readText(file().path());
    for (const auto& token : tokens) {
        EXPECT_EQ(text.find(token), std::string::npos);
        EXPECT_EQ(text.find(token.substr(token.find('.') + 1)), std::string::npos);
    }
    const auto status = std::filesystem::status(file().path());
    EXPECT_EQ(status.permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto grants = file().read();
    ASSERT_EQ(grants.size(), tokens.size());
    EXPECT_EQ(grants[0].layouts, (std::vector<std::string>{"Quality", "Säle \"A\""}));
    EXPECT_EQ(parseGrants(grantsText(grants), "again").size(), grants.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(grants[i].id, grantIdOf(tokens[i]));
        EXPECT_TRUE(grantTokenMatches(grants[i].salt, grants[i].hash, tokens[i]));
        EXPECT_FALSE(grantTokenMatches(grants[i].salt, grants[i].hash, tokens[i] + "0"));
    }
}

TEST_F(GrantsTest, AFileOthersCanReadOrAnotherUserOwnsIsRefused) {
    addGrant(file());
    std::filesystem::permissions(file().path(), std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    EXPECT_THROW(
        {
            try {
                file().read();
            } catch (const GrantFileError& error) {
                EXPECT_NE(std::string(error.what()).find("other users"), std::string::npos);
                throw;
            }
        },
        GrantFileError);
    GrantStore store(file());
    store.refresh();
    EXPECT_TRUE(store.problem());
    std::filesystem::permissions(file().path(), std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::remove);
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give the file to another user";
    }
    ASSERT_EQ(chown(file().path().c_str(), 65534, 65534), 0);
    EXPECT_THROW(file().read(), GrantFileError);
    // Nor may a writer take it over.
    EXPECT_THROW(addGrant(file()), GrantFileError);
}

TEST_F(GrantsTest, AFileThatIsNotGrantsIsRefusedAndNeverRewritten) {
    addGrant(file());
    const std::string whole = test::readText(file().path());
    const std::string end = "# end of the grants\n";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"cut after a grant", whole.substr(0, whole.find("# end"))},
        {"not TOML", "[[grant]\n" + end},
        {"not a table of grants", "grant = 3\n" + end},
        {"no hash", "[[grant]]\nid = \"0123abcd\"\ncreated = 2027-01-05T04:30:00Z\n" + end},
        {"unknown key",
         "[[grant]]\nid = \"0123abcd\"\nscope = \"all\"\ncreated = 2027-01-05T04:30:00Z\n" + end},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        { std::ofstream(file().path()) << text; }
        EXPECT_THROW(file().read(), GrantFileError);
        EXPECT_THROW(addGrant(file()), GrantFileError);
        EXPECT_EQ(test::readText(file().path()), text) << "the file was rewritten";
    }
}

TEST_F(GrantsTest, TwoProcessesAddingAtOnceLoseNoGrant) {
    addGrant(file());  // the folder and the file exist before the race
    constexpr int kEach = 25;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kEach; ++i) {
            addGrant(file());
        }
        _exit(0);
    }
    for (int i = 0; i < kEach; ++i) {
        addGrant(file());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file().read().size(), 1u + 2 * kEach);
}

TEST_F(GrantsTest, ARunningStoreSeesANewGrantARevokeAndAnExpiry) {
    std::atomic<std::int64_t> clock{GrantStore::systemNow().time_since_epoch().count()};
    const auto now = [&] { return GrantTime(std::chrono::seconds(clock.load())); };
    GrantStore store(file(), now);
    std::atomic<int> changes{0};
    store.startWatching(50ms, [&] { ++changes; });

    const std::string expiring = addGrant(file(), {"Quality"}, now() + 2s);
    const std::string kept = addGrant(file());
    ASSERT_TRUE(eventually([&] { return store.match(kept).verdict == Verdict::Valid; }));
    const auto match = store.match(expiring);
    EXPECT_EQ(match.verdict, Verdict::Valid);
    EXPECT_EQ(match.layouts, std::vector<std::string>{"Quality"});
    EXPECT_EQ(store.match(kept.substr(0, kept.size() - 1) + "x").verdict, Verdict::None);
    EXPECT_EQ(store.match("no-such-token").verdict, Verdict::None);

    revokeGrant(file(), grantIdOf(kept));
    EXPECT_TRUE(eventually([&] { return store.match(kept).verdict == Verdict::Revoked; }));
    EXPECT_EQ(store.verdictOf(grantIdOf(kept)), Verdict::Revoked);

    const int before = changes.load();
    clock += 2;
    EXPECT_EQ(store.match(expiring).verdict, Verdict::Expired);
    // The watch tells its owner, so that the expired grant's pages can be closed.
    EXPECT_TRUE(eventually([&] { return changes.load() > before; }));
    EXPECT_FALSE(store.problem());
}

// What the bridge is handed: the store's answers in the bridge's terms, read before the first
// page comes, and a change of the file told to the server.
TEST_F(GrantsTest, TheServedGrantsAnswerTheBridgeFromTheFile) {
    using BridgeVerdict = bridge::GrantCheck::Verdict;
    std::atomic<std::int64_t> clock{GrantStore::systemNow().time_since_epoch().count()};
    const auto now = [&] { return GrantTime(std::chrono::seconds(clock.load())); };
    const std::string expiring = addGrant(file(), {"Quality", "Overview"}, now() + 2s);
    const std::string revoked = addGrant(file());
    ServedGrants grants(file(), now);
    std::atomic<int> changes{0};
    grants.startWatching(50ms, [&] { ++changes; });

    const auto live = grants.match(expiring);
    EXPECT_EQ(live.verdict, BridgeVerdict::Valid);
    EXPECT_EQ(live.id, grantIdOf(expiring));
    EXPECT_EQ(live.layouts, (std::vector<std::string>{"Quality", "Overview"}));
    EXPECT_EQ(grants.match("no-such-token").verdict, BridgeVerdict::None);
    EXPECT_EQ(grants.verdictOf("00000000"), BridgeVerdict::None);

    revokeGrant(file(), grantIdOf(revoked));
    EXPECT_TRUE(eventually([&] { return changes.load() > 0; }));
    EXPECT_EQ(grants.match(revoked).verdict, BridgeVerdict::Revoked);
    EXPECT_EQ(grants.verdictOf(grantIdOf(revoked)), BridgeVerdict::Revoked);

    const int before = changes.load();
    clock += 2;
    EXPECT_TRUE(eventually([&] { return changes.load() > before; }));
    EXPECT_EQ(grants.verdictOf(grantIdOf(expiring)), BridgeVerdict::Expired);
    grants.stopWatching();
}

TEST_F(GrantsTest, UsesAreWrittenAtMostOnceAMinutePerGrant) {
    std::atomic<std::int64_t> clock{GrantStore::systemNow().time_since_epoch().count()};
    GrantStore store(file(), [&] { return GrantTime(std::chrono::seconds(clock.load())); });
    const auto token = addGrant(file());
    const auto id = std::string(grantIdOf(token));
    store.refresh();
    store.noteUse(id);
    store.refresh();
    ASSERT_TRUE(file().read().front().lastUsed);
    const auto first = *file().read().front().lastUsed;
    store.refresh();  // takes up its own write
    clock += 30;
    store.noteUse(id);
    store.refresh();
    EXPECT_EQ(*file().read().front().lastUsed, first) << "written again within a minute";
    clock += 31;
    store.noteUse(id);
    store.refresh();
    EXPECT_EQ(*file().read().front().lastUsed, first + 61s);
}

TEST_F(GrantsTest, TheFullTokenIsRotatedWholeAndAWatchSeesIt) {
    std::filesystem::create_directories(folder());
    const auto tokenFile = folder() / "token";
    const std::string first = readOrCreateTokenFile(tokenFile);
    TokenFileWatch watch(tokenFile, first);
    EXPECT_FALSE(watch.changedToken());
    const std::string second = rotateTokenFile(tokenFile);
    EXPECT_NE(second, first);
    EXPECT_EQ(test::readText(tokenFile), second + "\n");
    EXPECT_EQ(watch.changedToken(), second);
    EXPECT_FALSE(watch.changedToken());
    EXPECT_EQ(std::filesystem::status(tokenFile).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_THROW(rotateTokenFile(folder() / "missing"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(folder() / "missing"));
}

TEST(ShareDuration, TakesNumbersWithUnitsAndRefusesTheRest) {
    EXPECT_EQ(parseShareDuration("2s"), 2s);
    EXPECT_EQ(parseShareDuration("30m"), 30min);
    EXPECT_EQ(parseShareDuration("2h"), 2h);
    EXPECT_EQ(parseShareDuration("7d"), std::chrono::days(7));
    EXPECT_EQ(parseShareDuration("1h30m"), 90min);
    EXPECT_EQ(parseShareDuration("1w"), std::chrono::weeks(1));
    for (const std::string bad :
         {"", "30", "m", "5x", "0s", "0h0m", "-2h", "2 h", "2H", "367d", "99999999999999999999s"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseShareDuration(bad), std::invalid_argument);
    }
}

}  // namespace
}  // namespace orlix::program
