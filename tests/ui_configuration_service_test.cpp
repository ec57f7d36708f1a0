/*
 * Tests the calls that UiConfiguration answers through the service connector: JSON arguments go
 * in, and the reply text, the error and the replying thread are checked. The fixture's call()
 * starts a service call, pumps the main thread until the callback has stored a Reply, and returns
 * a copy of it. useFile() goes round the connector: it writes a file and points the test's project
 * at it with a host method, so a later query is the first thing to use the connector. Errors
 * travel as an exception_ptr inside the Reply, and the tests rethrow them to check their type.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "UiConfiguration.hpp"
#include "alm/IServiceConnector.hpp"
#include "alm/JsonType.hpp"
#include "alm/ProjectExceptions.hpp"
#include "fl/i18n/KwLocale.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/Exception.hpp"
#include "support/HostTest.hpp"

namespace {

namespace fs = std::filesystem;
using alm::IServiceConnector;
using alm::JsonType;
using dashboard::UiConfiguration;
using InvalidServiceArgumentError =
    foundation::core::except::Exception<alm::project_except::InvalidServiceArgument, std::exception,
                                        void>;

// What one service call led to, copied out of its callback. A null error means success; result is
// the raw reply text, such as {"result":null}; thread is the one the callback ran on.
struct Reply {
    std::string result;
    std::exception_ptr error;
    std::thread::id thread;
};

// Calls the shared store the way the dispatcher does: through the framework's asynchronous
// serviceCall, waiting on the main thread for the callback. Each test uses project paths of
// its own and leaves the "" entry alone, because the store is process-wide.
class UiConfigurationServiceTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        std::random_device seed;
        root = fs::temp_directory_path() /
               ("ui_configuration_service_test_" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(root);
        // The global locale decides which variant of a file getLayout falls back to, so it is
        // fixed here and not taken from the environment.
        fl::i18n::KwLocale::setGlobal("en_US.UTF-8");
        // The test's own name becomes the key, as in /service-test/SetThenGetLayoutConfigFile.
        // Entries stay in the shared table after a test, and distinct keys keep them out of the
        // other tests' way.
        project = "/service-test/" +
                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        fl::i18n::KwLocale::setGlobal("");
        // The overload with an error_code reports a failed removal there and does not throw out of
        // the tear-down.
        std::error_code ignored;
        fs::remove_all(root, ignored);
        HostTest::TearDown();
    }

    // Must run on the main thread, which it pumps while it waits. After a timeout it returns an
    // empty Reply; its error is null, so a test that checks only the error would take it for a
    // success.
    Reply call(const std::string& name, const JsonType& args) {
        struct State {
            std::mutex mutex;
            std::optional<Reply> reply;
        };
        // Owned jointly with the callback, which may still run after call() has given up and
        // returned; a reference to a local would dangle by then.
        auto state = std::make_shared<State>();
        IServiceConnector::serviceCall(
            UiConfiguration::getShared(), name, args,
            [state](IServiceConnector::ServiceResponse&& response) {
                // The callback fills the reply on another thread while `done` polls it on this
                // one, so both sides take the mutex.
                std::lock_guard lock(state->mutex);
                state->reply =
                    Reply{std::move(response.result), response.error, std::this_thread::get_id()};
            },
            nullptr);
        const auto done = [&] {
            std::lock_guard lock(state->mutex);
            return state->reply.has_value();
        };
        if (!orlix::testing::pumpUntil(done, "the reply to \"" + name + "\"")) {
            return Reply{};
        }
        std::lock_guard lock(state->mutex);
        return *state->reply;
    }

    // Points this test's project at a file holding `text`.
    void useFile(const std::string& text) {
        // One fixed name per test: a second useFile() overwrites the first file, and later queries
        // see the new text.
        const fs::path path = root / "layouts.json";
        // The temporary stream ends with this statement, which flushes and closes the file before
        // the store is pointed at it.
        std::ofstream(path, std::ios::binary) << text;
        UiConfiguration::getShared()->setLayoutConfigFile(fl::i18n::utf8_to_ustring(project),
                                                          fl::i18n::utf8_to_ustring(path.string()));
    }

    fs::path root;
    std::string project;
};

// The member that the invalid-argument error names; fails the test for any other outcome.
std::string missingMember(const Reply& reply) {
    if (!reply.error) {
        // ADD_FAILURE and not a fatal ASSERT, because the ASSERT macros return without a value and
        // this function returns a string.
        ADD_FAILURE() << "expected an error, got the reply " << reply.result;
        return "";
    }
    try {
        std::rethrow_exception(reply.error);
    } catch (const InvalidServiceArgumentError& error) {
        EXPECT_EQ(error.GetID(), "alm:project_except:InvalidServiceArgument");
        EXPECT_EQ(error.messageId().arguments().size(), 1u);
        // The EXPECT above does not stop the function, so an empty argument list has to be ruled
        // out before element 0 is read.
        return error.messageId().arguments().empty() ? "" : error.messageId().arguments()[0];
    } catch (const std::exception& error) {
        ADD_FAILURE() << "expected InvalidServiceArgument, got: " << error.what();
    }
    return "";
}

// The two literals join into one document with A before B. The Ä shows whether text outside ASCII
// survives the way through store and reply.
const char* const twoLayouts =
    R"({"entries":[{"content":{"Layouts":[{"content":{"Name":"A","Title":"Ä"}},)"
    R"({"content":{"Name":"B","Widgets":[]}}]}}]})";

// The layout is a string that holds JSON, not nested JSON: its quotes are escaped once more, so a
// caller parses the reply and then the string inside it.
TEST_F(UiConfigurationServiceTest, GetLayoutAnswersTheLayoutTextInsideAString) {
    useFile(twoLayouts);
    const Reply found =
        call("getLayout", {{"projectPath", project}, {"layoutName", "A"}, {"locale", ""}});
    ASSERT_FALSE(found.error);
    EXPECT_EQ(found.result, R"({"result":"{\"Name\":\"A\",\"Title\":\"Ä\"}"})");
    // The store runs on the framework's default scheduling, away from the main thread.
    EXPECT_NE(found.thread, std::this_thread::get_id());

    // A layout that the file does not have is no error but an empty string, and the surplus member
    // "ignored" does not disturb the call.
    const Reply missing = call(
        "getLayout",
        {{"projectPath", project}, {"layoutName", "Nope"}, {"locale", "de_DE"}, {"ignored", 1}});
    ASSERT_FALSE(missing.error);
    EXPECT_EQ(missing.result, R"({"result":""})");
}

TEST_F(UiConfigurationServiceTest, GetLayoutNamesAnswersAnArrayInFileOrder) {
    useFile(twoLayouts);
    EXPECT_EQ(call("getLayoutNames", {{"projectPath", project}}).result, R"({"result":["A","B"]})");
    useFile(R"({"entries":[]})");
    EXPECT_EQ(call("getLayoutNames", {{"projectPath", project}}).result, R"({"result":[]})");
}

TEST_F(UiConfigurationServiceTest, SetThenGetLayoutConfigFile) {
    // The test never creates this file: set and get deal only in the text of the path.
    const std::string file = "/srv/dashboards/Übersicht.json";
    const Reply set = call("setLayoutConfigFile", {{"projectPath", project}, {"filePath", file}});
    ASSERT_FALSE(set.error);
    EXPECT_EQ(set.result, R"({"result":null})");

    const Reply get = call("getLayoutConfigFile", {{"projectPath", project}});
    ASSERT_FALSE(get.error);
    // Compared as parsed JSON, so it does not matter whether the reply writes the Ü raw or as an
    // escape.
    EXPECT_EQ(JsonType::parse(get.result), (JsonType{{"result", file}}));
    // The host-class side sees the same table.
    EXPECT_EQ(UiConfiguration::getShared()->getLayoutConfigFile(fl::i18n::utf8_to_ustring(project)),
              fl::i18n::utf8_to_ustring(file));

    // Other projects keep the default.
    const Reply other = call("getLayoutConfigFile", {{"projectPath", project + "/other"}});
    EXPECT_EQ(JsonType::parse(other.result).at("result"),
              fl::i18n::ustring_to_utf8(UiConfiguration::getShared()->getLayoutConfigFile(u"")));
}

// With several arguments missing, the error names the one declared last: an empty object gives
// "locale" for getLayout, and once locale is present, layoutName comes next. Arguments that are
// not an object count as having no members, so even an array of three fitting strings lacks
// "locale".
TEST_F(UiConfigurationServiceTest, MissingArgumentsAreNamedLastParameterFirst) {
    struct Case {
        const char* call;
        JsonType args;
        const char* member;
    };
    const Case cases[] = {
        {"getLayout", {{"projectPath", "/p"}, {"layoutName", "A"}}, "locale"},
        {"getLayout", JsonType::object(), "locale"},
        {"getLayout", {{"locale", ""}}, "layoutName"},
        {"getLayout", {{"locale", ""}, {"layoutName", "A"}}, "projectPath"},
        {"getLayout", JsonType::array({"/p", "A", ""}), "locale"},
        {"getLayout", nullptr, "locale"},
        {"getLayoutNames", JsonType::object(), "projectPath"},
        {"getLayoutNames", "projectPath", "projectPath"},
        {"getLayoutConfigFile", {{"project", "/p"}}, "projectPath"},
        {"setLayoutConfigFile", JsonType::object(), "filePath"},
        {"setLayoutConfigFile", {{"filePath", "/x.json"}}, "projectPath"},
        {"setLayoutConfigFile", {{"projectPath", "/p"}}, "filePath"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.args.dump());
        EXPECT_EQ(missingMember(call(c.call, c.args)), c.member);
    }
    // A failed set changed nothing.
    EXPECT_EQ(UiConfiguration::getShared()->getLayoutConfigFile(u"/p"),
              UiConfiguration::getShared()->getLayoutConfigFile(u""));
}

// A member that is present with the wrong type fails differently from an absent one: a null
// layoutName gives a type_error, not the invalid-argument error.
TEST_F(UiConfigurationServiceTest, ArgumentThatIsNotAStringIsAJsonTypeError) {
    const JsonType cases[] = {
        {{"projectPath", 5}, {"layoutName", "A"}, {"locale", ""}},
        {{"projectPath", "/p"}, {"layoutName", nullptr}, {"locale", ""}},
        {{"projectPath", "/p"}, {"layoutName", "A"}, {"locale", JsonType::array()}},
    };
    for (const JsonType& args : cases) {
        SCOPED_TRACE(args.dump());
        const Reply reply = call("getLayout", args);
        // Has to be an ASSERT: std::rethrow_exception must not be given a null pointer.
        ASSERT_TRUE(reply.error) << reply.result;
        EXPECT_THROW(std::rethrow_exception(reply.error), JsonType::type_error);
    }
}

TEST_F(UiConfigurationServiceTest, StoreErrorsReachTheCaller) {
    // The object alone would parse; the word after it makes the whole file invalid for both
    // queries.
    useFile(R"({"entries":[]} trailing)");
    for (const char* name : {"getLayout", "getLayoutNames"}) {
        SCOPED_TRACE(name);
        const Reply reply =
            call(name, {{"projectPath", project}, {"layoutName", "A"}, {"locale", ""}});
        ASSERT_TRUE(reply.error) << reply.result;
        EXPECT_THROW(std::rethrow_exception(reply.error), JsonType::parse_error);
    }
    // Valid JSON of the wrong shape: getLayout reports a type error, while getLayoutNames answers
    // an empty list for the same file.
    useFile("[]");
    const Reply layout =
        call("getLayout", {{"projectPath", project}, {"layoutName", "A"}, {"locale", ""}});
    ASSERT_TRUE(layout.error);
    EXPECT_THROW(std::rethrow_exception(layout.error), JsonType::type_error);
    EXPECT_EQ(call("getLayoutNames", {{"projectPath", project}}).result, R"({"result":[]})");
}

// Names are matched exactly, down to letter case and a trailing space. An unknown one gives a bare
// null, unlike the {"result":null} of a successful setLayoutConfigFile.
TEST_F(UiConfigurationServiceTest, UnknownCallNamesAnswerNull) {
    for (const char* name : {"GetLayout", "getlayout", "getLayout ", "", "cancelOperations"}) {
        SCOPED_TRACE(name);
        const Reply reply = call(name, {{"projectPath", "/p"}});
        EXPECT_FALSE(reply.error);
        EXPECT_EQ(reply.result, "null");
    }
}

// Service calls write the table on pool threads while host methods read it on the main
// thread; the ThreadSanitizer build checks that this is guarded.
TEST_F(UiConfigurationServiceTest, TableWrittenByServiceCallsWhileTheMainThreadReads) {
    // Each call writes a key of its own, ending in /0 to /63, so the final table is the same in
    // whatever order the calls run.
    constexpr int calls = 64;
    // Atomic because callbacks count it down off the main thread, and shared because some may
    // still be due if the wait below gives up.
    auto remaining = std::make_shared<std::atomic<int>>(calls);
    for (int i = 0; i < calls; ++i) {
        IServiceConnector::serviceCall(
            UiConfiguration::getShared(), "setLayoutConfigFile",
            {{"projectPath", project + "/" + std::to_string(i)},
             {"filePath", "/f/" + std::to_string(i) + ".json"}},
            [remaining](IServiceConnector::ServiceResponse&&) { --*remaining; }, nullptr);
    }
    const auto store = UiConfiguration::getShared();
    const ustring probe = fl::i18n::utf8_to_ustring(project + "/0");
    // The predicate does the reading that competes with the writes. Its value is dropped, since it
    // may be the default or the new path depending on timing.
    ASSERT_TRUE(orlix::testing::pumpUntil(
        [&] {
            (void)store->getLayoutConfigFile(probe);
            return remaining->load() == 0;
        },
        "all setLayoutConfigFile calls"));
    for (int i = 0; i < calls; ++i) {
        EXPECT_EQ(store->getLayoutConfigFile(
                      fl::i18n::utf8_to_ustring(project + "/" + std::to_string(i))),
                  fl::i18n::utf8_to_ustring("/f/" + std::to_string(i) + ".json"));
    }
}

}  // namespace
