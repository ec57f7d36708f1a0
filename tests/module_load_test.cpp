// The module as the host sees it: the built library is loaded with dlopen, its entry points are
// found by their C++ names, and everything else is reached through the host's class system and
// its shutdown registry, the way host code does.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alm/GlobalProjectFactory.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "alm/ProjectService.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "cmddistributor/RuntimeException.hpp"
#include "fl/i18n/Unicode.hpp"
#include "ocos/Errors.hpp"
#include "ocos/invoke/Invoke.hpp"
#include "orlix/host/MainThread.hpp"
#include "ovm/OVM.hpp"
#include "shutdown/ShutdownRegistry.hpp"
#include "support/HostFunctionTest.hpp"
#include "support/MainThreadWatchdog.hpp"
#include "support/TestFrontEnd.hpp"

#ifndef DASHBOARD_UI_MODULE_PATH
#error "DASHBOARD_UI_MODULE_PATH must name the built module"
#endif

namespace {

namespace inv = ocos::invoke;
using orlix::testing::pumpUntil;

using EntryPoint = void (*)();
using ocos::ArrayPtr;

// These names are passed to the host as text, so a mismatch with the registered class shows up
// when a test runs, not when it is compiled.
constexpr const char* futureClass = "dashboard.internal.ActionFuture";
constexpr const char* configurationClass = "dashboard.internal.UiConfiguration";
constexpr const char* serviceClass = "dashboard.internal.UiService";

// Makes an array from UTF-8 text that is accepted both where a member wants char and where it
// wants an OcosFactoryString scalar. The ArrayPtr owns the array, so it has to stay alive for as
// long as a raw pointer from get() is in use.
ArrayPtr text(const std::string& utf8) {
    return ArrayPtr(oxCreateString_UTF8(utf8));
}
ArrayPtr number(double value) {
    return ArrayPtr(oxCreateDoubleScalar(value));
}

// Converts back to UTF-8 so that results compare directly with the literals in the tests. A value
// that is not text is recorded as a failure and the function still returns.
std::string textOf(const oxArray* value) {
    ustring out;
    EXPECT_TRUE(oxGetText(value, out)) << "not a text: " << oxGetClassName(value);
    return fl::i18n::ustring_to_utf8(out);
}
// The type is tested a second time in the return because EXPECT does not stop: a wrong type gives
// -1 and the value is not read as a double.
double doubleOf(const oxArray* value) {
    EXPECT_TRUE(oxIsDoubleScalar(value)) << "not a double: " << oxGetClassName(value);
    return oxIsDoubleScalar(value) ? oxGetDoubleScalar(value) : -1;
}
// Same pattern as doubleOf, with 0 as the result for a wrong type.
std::uint64_t uint64Of(const oxArray* value) {
    EXPECT_TRUE(oxIsUint64Scalar(value)) << "not a uint64: " << oxGetClassName(value);
    return oxIsUint64Scalar(value) ? oxGetUint64Scalar(value) : 0;
}

// The one output of a call.
ArrayPtr single(inv::Outputs outputs) {
    // This check does not stop the test either, so an empty list is handled below and gives a null
    // pointer instead of an access to a missing first element.
    EXPECT_EQ(outputs.size(), 1u);
    return outputs.empty() ? nullptr : std::move(outputs[0]);
}

// The message identifier of the host error `call` raises, or what happened instead.
std::string hostErrorOf(const std::function<void()>& call) {
    // The host's own exception type is tried first, because its identifier is what the tests
    // compare. The other two results are plain words, so a failed comparison prints what happened:
    // for a parse error it would begin with "other exception: ".
    try {
        call();
    } catch (const foundation::core::except::IUserException& e) {
        return e.GetID();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "no error";
}

// The entry points under their C++ (mangled) names: void OrlixInitialize_dashboard_ui() and
// void OrlixTerminate_dashboard_ui().
constexpr const char* initializeSymbol = "_Z28OrlixInitialize_dashboard_uiv";
// After _Z comes the length of the identifier, then the identifier, then v for an empty parameter
// list: OrlixInitialize_dashboard_ui has 28 characters and OrlixTerminate_dashboard_ui has 27. A
// changed name needs a changed number as well, or dlsym finds nothing.
constexpr const char* terminateSymbol = "_Z27OrlixTerminate_dashboard_uiv";

// A member stays null when its step failed. SetUp checks all three before using them.
struct Module {
    void* handle = nullptr;
    EntryPoint initialize = nullptr;
    EntryPoint terminate = nullptr;
};

// Loaded once for the whole program and never unloaded: the host keeps the module's classes
// registered for the life of the process.
const Module& module() {
    // A function-local static is initialised once, on the first call, and a failed load is kept
    // like a successful one. Later tests do not try again; they stop at the null handle in SetUp.
    static const Module loaded = [] {
        Module m;
        // RTLD_NOW resolves the module's undefined symbols here, so a missing one is a load
        // failure with a message and not a crash at some later call. RTLD_LOCAL keeps the module's
        // symbols out of the global scope, so the entry points have to be looked up through this
        // handle.
        m.handle = dlopen(DASHBOARD_UI_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m.handle == nullptr) {
            ADD_FAILURE() << "dlopen failed: " << dlerror();
            return m;
        }
        // dlsym gives null for a name the library does not export. The cast keeps it null, and
        // SetUp then names the missing symbol.
        m.initialize = reinterpret_cast<EntryPoint>(dlsym(m.handle, initializeSymbol));
        m.terminate = reinterpret_cast<EntryPoint>(dlsym(m.handle, terminateSymbol));
        return m;
    }();
    return loaded;
}

// Puts the loaded module on top of the host function environment of the base fixture. Each test
// starts with the module initialised and ends with its objects released.
class ModuleTest : public orlix::testing::HostFunctionTest {
  protected:
    void SetUp() override {
        HostFunctionTest::SetUp();
        // ASSERT leaves SetUp at the first missing piece, and gtest then skips the test body, so
        // no null entry point is called.
        ASSERT_NE(module().handle, nullptr);
        ASSERT_NE(module().initialize, nullptr) << initializeSymbol << " is not exported";
        ASSERT_NE(module().terminate, nullptr) << terminateSymbol << " is not exported";
        // This runs before each test while the module stays loaded from the first one, so the
        // entry point is called many times in one process and must tolerate that.
        module().initialize();
    }

    void TearDown() override {
        // Most tests leave the objects they constructed to this call. It comes before the base
        // class takes its environment down, the reverse of the order in SetUp.
        inv::releaseAll();
        HostFunctionTest::TearDown();
    }

    // Defines host function `name` to count its runs and keep its inputs' bytes.
    void define(const std::string& name, std::function<void(const ovm::HostCall&)> body = {}) {
        // name is captured by value because the host runs the function after define has returned,
        // and it is the key under which the run is filed.
        HostFunctionTest::define(name, [this, name, body](const ovm::HostCall& call) {
            std::vector<std::string> inputs;
            for (const auto& input : call.inputs()) {
                inputs.push_back(input.bytes());
            }
            // Recorded before the body runs, so a body that throws still counts as a run.
            runs_[name].push_back(std::move(inputs));
            if (body) {
                body(call);
            }
        });
    }

    // Function name to runs, and each run is the list of its inputs' bytes. Indexing adds an empty
    // entry for an unknown name, so a test that asks whether runs_ is empty has to do so before it
    // indexes.
    std::map<std::string, std::vector<std::vector<std::string>>> runs_;
};

TEST_F(ModuleTest, LoadingRegistersTheExitTimeObjectAndTerminateLeavesEverythingInPlace) {
    EXPECT_TRUE(ShutdownRegistry::IsRegistered("dashboard_ui_module_shutdown"));
    // Taken before terminate and compared with a second listing afterwards, so the check covers
    // names and order without spelling them out.
    const auto classes = inv::listClasses("dashboard.internal");
    module().terminate();
    EXPECT_TRUE(ShutdownRegistry::IsRegistered("dashboard_ui_module_shutdown"));
    EXPECT_EQ(inv::listClasses("dashboard.internal"), classes);
}

TEST_F(ModuleTest, InitializingTwiceRegistersEachClassOnce) {
    // SetUp has already made the first call, so this is at least the second one.
    module().initialize();
    EXPECT_EQ(inv::listClasses("dashboard.internal"),
              (std::vector<std::string>{serviceClass, configurationClass, futureClass}));
}

// The members of a class as "name result <- self? inputs; attributes" lines, in definition order.
std::vector<std::string> describe(const std::string& className) {
    // Turns the host's description of a class into one line per member, so a whole class is
    // compared with a table and a difference in order, type or flags shows in the failure output.
    std::vector<std::string> lines;
    for (const auto& member : inv::listMembers(className)) {
        std::string line = member.name + " " + member.resultType + " <-";
        // Only a member that takes its object as self has this part. getFinalTimeout has it, while
        // getTimestamp lists the class among its ordinary inputs.
        if (member.selfType) {
            line += " self " + *member.selfType + ";";
        }
        for (const auto& input : member.inputTypes) {
            line += " " + input + ";";
        }
        // A property has no inputs to show, so the line begun above is thrown away and built anew,
        // for example "Timeout flags 0 get 0 set 0 setter". The last word is present only when the
        // property has a setter.
        if (member.kind == ocos::MemberKind::Property) {
            line = member.name + " flags " + std::to_string(member.flags) + " get " +
                   std::to_string(member.getAccess) + " set " + std::to_string(member.setAccess) +
                   (member.hasSetter ? " setter" : "");
        } else if (member.kind != ocos::MemberKind::Constructor) {
            line += " attributes " + std::to_string(member.attributes);
        }
        // Checked here and not put in the line, so each member table test also requires that its
        // members carry no description.
        EXPECT_EQ(member.description, "") << member.name;
        lines.push_back(line);
    }
    return lines;
}

TEST_F(ModuleTest, ActionFutureMemberTable) {
    // The order is part of the contract, since the vectors are compared element by element. Status
    // and Value are listed without a setter, which is why writing to them fails in the tests
    // below, whereas Timeout has one.
    const std::vector<std::string> expected{
        "ActionFuture dashboard.internal.ActionFuture <- OcosFactoryString scalar;",
        "Status flags 33554432 get 0 set 2",
        "Value flags 33554432 get 0 set 2",
        "Timeout flags 0 get 0 set 0 setter",
        "setDefaultTimeout void <- double scalar; attributes 4104",
        "getDefaultTimeout double scalar <- attributes 4104",
        "getFinalTimeout uint64 scalar <- self dashboard.internal.ActionFuture; attributes 0",
        "getTimestamp uint64 scalar <- dashboard.internal.ActionFuture; attributes 4096",
    };
    EXPECT_EQ(describe(futureClass), expected);
}

// The default timeout belongs to the class, not to an object, and outlives a test because the
// module is never unloaded. This fixture saves it and puts it back, so that a changed value does
// not leak into a test that expects 60.
class ActionFutureTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // Read after the base SetUp, since the class can be called only once the module is
        // initialised.
        savedDefault_ = defaultTimeout();
    }
    void TearDown() override {
        // Restored while the host environment is still up, because this is itself a call into the
        // module.
        setDefaultTimeout(savedDefault_);
        ModuleTest::TearDown();
    }

    static double defaultTimeout() {
        // The temporary ArrayPtr lives until the end of the full expression, so the raw pointer is
        // still valid while doubleOf reads it.
        return doubleOf(single(inv::callStatic(futureClass, "getDefaultTimeout")).get());
    }
    static void setDefaultTimeout(double value) {
        const ArrayPtr input = number(value);
        // A void member is expected to give an empty list of outputs.
        EXPECT_TRUE(inv::callStatic(futureClass, "setDefaultTimeout", {input.get()}).empty());
    }
    static ArrayPtr makeFuture(const std::string& resolveEvent) {
        const ArrayPtr input = text(resolveEvent);
        return single(inv::construct(futureClass, {input.get()}));
    }
    // The future is passed as the first input in both cases, although getFinalTimeout takes it as
    // self and getTimestamp as an ordinary input.
    static std::uint64_t call(const char* method, const ArrayPtr& future) {
        return uint64Of(single(inv::callMethod(method, {future.get()})).get());
    }

    double savedDefault_ = 60;
};

TEST_F(ActionFutureTest, NewFutureIsStartedWithNullValueAndTheDefaultTimeout) {
    EXPECT_EQ(defaultTimeout(), 60.0) << "the default before any change";
    const ArrayPtr future = makeFuture("resolve");
    EXPECT_EQ(inv::classOf(future.get()), futureClass);
    EXPECT_EQ(textOf(inv::getProperty(future.get(), "Status").get()), "STARTED");
    // The value of an unfinished future is the text null, not an empty array or a missing
    // property.
    EXPECT_EQ(textOf(inv::getProperty(future.get(), "Value").get()), "null");
    EXPECT_EQ(doubleOf(inv::getProperty(future.get(), "Timeout").get()), 60.0);
}

TEST_F(ActionFutureTest, DefaultTimeoutIsStaticAndReadAtConstruction) {
    // Made while the default is still 60. It must keep that value after the change to 2.5, which
    // only the second future picks up.
    const ArrayPtr before = makeFuture("before");
    setDefaultTimeout(2.5);
    EXPECT_EQ(defaultTimeout(), 2.5);
    const ArrayPtr after = makeFuture("after");
    EXPECT_EQ(doubleOf(inv::getProperty(after.get(), "Timeout").get()), 2.5);
    EXPECT_EQ(doubleOf(inv::getProperty(before.get(), "Timeout").get()), 60.0);
}

TEST_F(ActionFutureTest, TimesAreWholeSecondsAndTimeoutMovesOnlyTheFinalTimeout) {
    // With a timeout of 0 the final timeout has to equal the timestamp, which gives a fixed
    // starting point for the change further down.
    setDefaultTimeout(0);
    const auto now = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // The clock is read before and after the construction, so the test holds even when a second
    // passes in between. If the first reading is 1000.9 s and the second 1001.1 s, the bounds are
    // 1000 and 1001, and either is accepted as the timestamp.
    const std::uint64_t earliest = now();
    const ArrayPtr future = makeFuture("times");
    const std::uint64_t latest = now();
    const std::uint64_t timestamp = call("getTimestamp", future);
    EXPECT_GE(timestamp, earliest) << "getTimestamp must be in seconds";
    EXPECT_LE(timestamp, latest) << "getTimestamp must be in seconds";
    EXPECT_EQ(call("getFinalTimeout", future), timestamp) << "equal for a Timeout of 0";

    // The future was built with 0, so a final timeout that now lies about 100 seconds later shows
    // that it follows the current property and not the value at construction.
    const ArrayPtr hundred = number(100);
    inv::setProperty(future.get(), "Timeout", hundred.get());
    EXPECT_EQ(doubleOf(inv::getProperty(future.get(), "Timeout").get()), 100.0);
    EXPECT_EQ(call("getTimestamp", future), timestamp);
    const std::uint64_t finalTimeout = call("getFinalTimeout", future);
    EXPECT_GE(finalTimeout, timestamp + 99);  // the millisecond part may carry into a second
    EXPECT_LE(finalTimeout, timestamp + 100);
}

TEST_F(ActionFutureTest, ReadOnlyPropertiesAndWrongInputsAreHostErrors) {
    const ArrayPtr future = makeFuture("checks");
    const ArrayPtr value = text("COMPLETED");
    EXPECT_EQ(hostErrorOf([&] { inv::setProperty(future.get(), "Status", value.get()); }),
              "ocos:invoke:ReadOnlyProperty");
    EXPECT_EQ(hostErrorOf([&] { inv::setProperty(future.get(), "Value", value.get()); }),
              "ocos:invoke:ReadOnlyProperty");
    // The refused write must leave the old value in place.
    EXPECT_EQ(textOf(inv::getProperty(future.get(), "Status").get()), "STARTED");
    // Timeout can be written, so here the text is refused for its type and not for being
    // read-only.
    EXPECT_EQ(hostErrorOf([&] { inv::setProperty(future.get(), "Timeout", value.get()); }),
              "ocos:invoke:WrongInputType");
    const ArrayPtr notText = number(1);
    EXPECT_EQ(hostErrorOf([&] { inv::construct(futureClass, {notText.get()}); }),
              "ocos:invoke:WrongInputType");
    // The array is still held by future, but the object behind it is gone. Both ways of taking the
    // object, as self and as an ordinary input, must notice this.
    inv::release(future.get());
    EXPECT_EQ(hostErrorOf([&] { call("getTimestamp", future); }), "ocos:invoke:InvalidObject");
    EXPECT_EQ(hostErrorOf([&] { call("getFinalTimeout", future); }), "ocos:invoke:InvalidObject");
}

TEST_F(ModuleTest, UiConfigurationMemberTable) {
    // Neighbouring literals without a comma are joined into one entry, so the five members take
    // more than five source lines. A comma dropped between two entries would silently merge them.
    const std::vector<std::string> expected{
        "UiConfiguration dashboard.internal.UiConfiguration <-",
        "setLayoutConfigFile void <- self dashboard.internal.UiConfiguration; OcosFactoryString "
        "scalar; OcosFactoryString scalar; attributes 0",
        "getLayoutConfigFile OcosFactoryString scalar <- self dashboard.internal.UiConfiguration; "
        "OcosFactoryString scalar; attributes 0",
        "getLayout OcosFactoryString scalar <- self dashboard.internal.UiConfiguration; "
        "OcosFactoryString scalar; OcosFactoryString scalar; OcosFactoryString scalar; "
        "attributes 0",
        "getLayoutNames OcosFactoryString vector <- self dashboard.internal.UiConfiguration; "
        "OcosFactoryString scalar; attributes 0",
    };
    EXPECT_EQ(describe(configurationClass), expected);
}

// Helpers for a class whose inputs are texts. Each object made here is a handle to the same store
// of layout files, so a setting made by one test remains visible through any later object, unless
// the same project is set again.
class UiConfigurationTest : public ModuleTest {
  protected:
    static ArrayPtr makeConfiguration() { return single(inv::construct(configurationClass)); }

    static ArrayPtr call(const char* method, const ArrayPtr& object,
                         const std::vector<std::string>& texts) {
        // Inputs holds raw pointers, so the arrays need an owner until the call is done. When held
        // grows it moves the owners, not the arrays, and the pointers taken earlier stay valid.
        std::vector<ArrayPtr> held;
        inv::Inputs inputs{object.get()};
        for (const auto& t : texts) {
            held.push_back(text(t));
            inputs.push_back(held.back().get());
        }
        // A null result stands for a member that returned nothing, which lets the setter and the
        // getters share this helper.
        auto outputs = inv::callMethod(method, inputs);
        return outputs.empty() ? nullptr : std::move(outputs[0]);
    }

    // A configuration file in the test's own folder.
    static std::string writeFile(const std::string& name, const std::string& content) {
        const std::string path = ::testing::TempDir() + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the content is
        // flushed and the file closed before the path is handed out. An existing file of that name
        // is overwritten.
        std::ofstream(path) << content;
        return path;
    }
};

TEST_F(UiConfigurationTest, EveryObjectReachesTheOneStore) {
    // Two separate objects: the file is set through the first and read through the second, which
    // works only if the state is shared.
    const ArrayPtr first = makeConfiguration();
    const ArrayPtr second = makeConfiguration();
    EXPECT_EQ(inv::classOf(second.get()), configurationClass);

    const char* root = std::getenv("ORLIX_ROOT");
    // Must stop the test when it fails, because building a std::string from a null pointer below
    // is undefined.
    ASSERT_NE(root, nullptr) << "the tests run with ORLIX_ROOT set";
    // A project for which no file was set gets the default configuration under the root folder,
    // not an error or an empty text.
    EXPECT_EQ(
        textOf(call("getLayoutConfigFile", second, {"/never/set"}).get()),
        std::string(root) +
            "/toolbox/dashboard/uidatamodel/orlix/private/DefaultDashboardConfiguration.json");

    // The null comes from the helper and means an empty list of outputs.
    EXPECT_EQ(call("setLayoutConfigFile", first, {"/projects/shared", "/files/a.json"}), nullptr)
        << "setLayoutConfigFile returns nothing";
    EXPECT_EQ(textOf(call("getLayoutConfigFile", second, {"/projects/shared"}).get()),
              "/files/a.json");

    // Releasing one handle leaves the store to the others.
    inv::release(first.get());
    EXPECT_EQ(textOf(call("getLayoutConfigFile", second, {"/projects/shared"}).get()),
              "/files/a.json");
}

TEST_F(UiConfigurationTest, LayoutsAndLayoutNames) {
    const ArrayPtr store = makeConfiguration();
    // A layout's name sits at entries, content, Layouts, content, Name. getLayout returns that
    // innermost content object, so the expected text below holds Name and Rows but none of the
    // wrappers.
    const std::string withLayouts =
        writeFile("module_load_layouts.json",
                  R"({"entries":[{"content":{"Layouts":[{"content":{"Name":"Überblick","Rows":2}},)"
                  R"({"content":{"Name":"Second"}}]}}]})");
    const std::string without = writeFile("module_load_no_layouts.json", R"({"entries":[]})");
    call("setLayoutConfigFile", store, {"/projects/with", withLayouts});
    call("setLayoutConfigFile", store, {"/projects/without", without});

    const ArrayPtr names = call("getLayoutNames", store, {"/projects/with"});
    // These three are ASSERTs because the reads that follow index two cells. The names come as a
    // column, 2 by 1.
    ASSERT_TRUE(oxIsCell(names.get()));
    ASSERT_EQ(oxGetM(names.get()), 2u);
    ASSERT_EQ(oxGetN(names.get()), 1u);
    EXPECT_EQ(textOf(oxGetCell(names.get(), 0)), "Überblick");
    EXPECT_EQ(textOf(oxGetCell(names.get(), 1)), "Second");

    // A file without layouts still gives a cell array, of size 0 by 1, so host code can loop over
    // it without a special case.
    const ArrayPtr none = call("getLayoutNames", store, {"/projects/without"});
    ASSERT_TRUE(oxIsCell(none.get()));
    EXPECT_EQ(oxGetM(none.get()), 0u);
    EXPECT_EQ(oxGetN(none.get()), 1u);

    // The name is not ASCII, so this also checks that it is matched correctly and comes back as
    // UTF-8, not as an escape sequence.
    EXPECT_EQ(textOf(call("getLayout", store, {"/projects/with", "Überblick", "en_US"}).get()),
              R"({"Name":"Überblick","Rows":2})");
    // An unknown layout name is answered with an empty text and raises nothing.
    EXPECT_EQ(textOf(call("getLayout", store, {"/projects/with", "Missing", ""}).get()), "");

    // Calls the host directly, because the helper can pass only texts as further inputs.
    const ArrayPtr notText = number(3);
    EXPECT_EQ(hostErrorOf([&] {
                  inv::callMethod("getLayoutNames", {store.get(), notText.get()});
              }),
              "ocos:invoke:WrongInputType");

    // A broken file's syntax error reaches host code unchanged.
    const std::string broken = writeFile("module_load_broken_layouts.json", R"({"entries":[)");
    // Setting the path of a malformed file succeeds. The error appears when the layout names are
    // asked for.
    call("setLayoutConfigFile", store, {"/projects/broken", broken});
    EXPECT_THROW(call("getLayoutNames", store, {"/projects/broken"}), nlohmann::json::parse_error);
}

TEST_F(ModuleTest, UiServiceMemberTable) {
    // The pieces carry their own leading blank, except this one, whose blank is at the end of the
    // text before it. self marks the object as the receiver, while object below is the same class
    // as an ordinary first input.
    const std::string self = "self dashboard.internal.UiService;";
    const std::string object = " dashboard.internal.UiService;";
    const std::string t = " OcosFactoryString scalar;";
    const std::string d = " double scalar;";
    const std::string future = " dashboard.internal.ActionFuture <-";
    // An overloaded member has one row per signature. The overloads of a name differ by further
    // inputs at the end: a double for the timeout, and for executeAction one more text.
    const std::vector<std::string> expected{
        "UiService dashboard.internal.UiService <-" + t,
        "openDashboard void <- " + self + " attributes 0",
        "subscribeToProjectEvents void <- " + self + " char; attributes 0",
        "unsubscribeToProjectEvents void <- " + self + " char; attributes 0",
        "serviceCall char <-" + object + " char; char; attributes 4096",
        "executeAction" + future + object + t + t + t + " attributes 4096",
        "executeAction" + future + object + t + t + t + d + " attributes 4096",
        "executeAction" + future + object + t + t + t + d + t + " attributes 4096",
        "registerActionFuture" + future + object + t + t + " attributes 4096",
        "registerActionFuture" + future + object + t + t + d + " attributes 4096",
        "getState" + future + object + t + t + " attributes 4096",
        "getState" + future + object + t + t + d + " attributes 4096",
    };
    EXPECT_EQ(describe(serviceClass), expected);
}

// Adds a time limit to the tests of the service, some of whose calls make the main thread wait.
class UiServiceTest : public ModuleTest {
  protected:
    void TearDown() override {
        // The result of cancel says whether the limit was hit. It is cancelled before the base
        // TearDown, so releasing objects does not count against the time.
        EXPECT_FALSE(watchdog_.cancel()) << "a wait on the main thread did not return in time";
        ModuleTest::TearDown();
    }

    // As a member it is created with the fixture, before SetUp, so the 20 seconds cover the set-up
    // as well as the test body.
    orlix::testing::MainThreadWatchdog watchdog_{std::chrono::seconds(20)};

    static ArrayPtr makeService(const std::string& session) {
        const ArrayPtr input = text(session);
        return single(inv::construct(serviceClass, {input.get()}));
    }
    // "serviceCall" as host code makes it: the reply text.
    static std::string serviceCall(const ArrayPtr& service, const std::string& name,
                                   const std::string& arguments) {
        // Both inputs are named variables so that they outlive the host call, which is given only
        // their raw pointers.
        const ArrayPtr n = text(name);
        const ArrayPtr a = text(arguments);
        const ArrayPtr reply =
            single(inv::callMethod("serviceCall", {service.get(), n.get(), a.get()}));
        // The member is declared to return char. This check is needed in addition, because textOf
        // looks only at whether the value can be read as text.
        EXPECT_TRUE(oxIsChar(reply.get()));
        return textOf(reply.get());
    }
};

TEST_F(UiServiceTest, ServiceCallAnswersAsCompactText) {
    const ArrayPtr service = makeService("session-a");
    EXPECT_EQ(inv::classOf(service.get()), serviceClass);
    EXPECT_EQ(serviceCall(service, "getAnalysisOptions",
                          R"({"projectPath":"/p","artifactId":"a","artifactClass":"c"})"),
              R"({"result":{"AnalyzeLibraries":true,"ModelReferencesSimulationMode":"All"}})");
    // An unknown call is no error: it gives the text null, even with an argument object that holds
    // nothing.
    EXPECT_EQ(serviceCall(service, "noSuchCall", "{}"), "null");
    // Returns only after the call ran: the reply is the call's own.
    EXPECT_EQ(serviceCall(service, "cancelOperations",
                          R"({"operations":["00000000-0000-0000-0000-000000000000"]})"),
              R"({"result":false})");

    // Neither text is one JSON document: the first is empty and the second has more after its
    // first value. The parser's own exception type must come through to the caller.
    EXPECT_THROW(serviceCall(service, "getAnalysisOptions", ""), nlohmann::json::parse_error);
    EXPECT_THROW(serviceCall(service, "getAnalysisOptions", "{} {}"), nlohmann::json::parse_error);
    // An empty object parses, so these fail one step later, when the call looks for its arguments.
    // All six must report the same identifier.
    for (const char* call :
         {"subscribeToProjectEvents", "unsubscribeToProjectEvents", "logFrontEndMessage",
          "getAnalysisOptions", "frontEndUiEvent", "cancelOperations"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(hostErrorOf([&] { serviceCall(service, call, "{}"); }),
                  "alm:project_except:InvalidServiceArgument");
    }
}

TEST_F(UiServiceTest, CharInputsMustBeCharacterArrays) {
    const ArrayPtr service = makeService("session-char");
    const ArrayPtr notChar = number(1);
    // A string scalar holds text but is not a char array, so the host must refuse it where the
    // member declares char.
    const ArrayPtr stringScalar(oxCreateStringScalar(u"getAnalysisOptions"));
    const ArrayPtr args = text("{}");
    EXPECT_EQ(hostErrorOf([&] {
                  inv::callMethod("subscribeToProjectEvents", {service.get(), notChar.get()});
              }),
              "ocos:invoke:WrongInputType");
    EXPECT_EQ(hostErrorOf([&] {
                  inv::callMethod("unsubscribeToProjectEvents", {service.get(), notChar.get()});
              }),
              "ocos:invoke:WrongInputType");
    // One input is wrong at a time: here the name is a string and the arguments are valid char,
    // and in the next call the second input is a number.
    EXPECT_EQ(hostErrorOf([&] {
                  inv::callMethod("serviceCall", {service.get(), stringScalar.get(), args.get()});
              }),
              "ocos:invoke:WrongInputType");
    EXPECT_EQ(hostErrorOf([&] {
                  inv::callMethod("serviceCall", {service.get(), args.get(), notChar.get()});
              }),
              "ocos:invoke:WrongInputType");
}

TEST_F(UiServiceTest, ActionOverloadsReadTheDefaultTimeoutAtCallTime) {
    const ArrayPtr service = makeService("session-actions");
    const ArrayPtr seven = number(7);
    // 7 is used by no row as an explicit timeout, so a future that reports 7 must have taken it
    // from the default.
    inv::callStatic(futureClass, "setDefaultTimeout", {seven.get()});
    const ArrayPtr a = text("action"), r = text("resolve"), s = text("session-actions");
    const ArrayPtr three = number(3), args = text(R"(["x"])");
    const ArrayPtr zero = number(0);
    // The inputs are raw pointers to the arrays created above, which therefore have to outlive the
    // rows.
    struct Row {
        const char* name;
        inv::Inputs inputs;
        double timeout;
    };
    // Rows without a timeout expect 7 and those with one expect their own number. The last row
    // passes 0, which must be kept and not be mistaken for a missing timeout.
    const std::vector<Row> rows{
        {"executeAction", {service.get(), a.get(), r.get(), s.get()}, 7},
        {"executeAction", {service.get(), a.get(), r.get(), s.get(), three.get()}, 3},
        {"executeAction", {service.get(), a.get(), r.get(), s.get(), three.get(), args.get()}, 3},
        {"registerActionFuture", {service.get(), r.get(), s.get()}, 7},
        {"registerActionFuture", {service.get(), r.get(), s.get(), three.get()}, 3},
        {"getState", {service.get(), r.get(), s.get()}, 7},
        {"getState", {service.get(), r.get(), s.get(), zero.get()}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " with " + std::to_string(row.inputs.size()));
        const ArrayPtr future = single(inv::callMethod(row.name, row.inputs));
        EXPECT_EQ(inv::classOf(future.get()), futureClass);
        EXPECT_EQ(textOf(inv::getProperty(future.get(), "Status").get()), "STARTED");
        EXPECT_EQ(doubleOf(inv::getProperty(future.get(), "Timeout").get()), row.timeout);
    }
    // This fixture does not restore the default as ActionFutureTest does, and the value outlives
    // the test, so it is put back by hand.
    const ArrayPtr sixty = number(60);
    inv::callStatic(futureClass, "setDefaultTimeout", {sixty.get()});
}

TEST_F(UiServiceTest, ExecuteActionSendsItsArgumentsAsTextAndTheAnswerCompletesTheFuture) {
    const ArrayPtr service = makeService("session-x");
    // Created before the action is executed, so that it is already listening when the event goes
    // out.
    orlix::testing::TestFrontEnd frontEnd("session-x");
    const ArrayPtr a = text("openModel"), r = text("modelOpened"), s = text("session-x");
    const ArrayPtr future =
        single(inv::callMethod("executeAction", {service.get(), a.get(), r.get(), s.get()}));
    const auto event = frontEnd.waitForEvent("executeAction");
    ASSERT_TRUE(event);
    // The short overload was used, so the arguments are an empty list, and they travel as the text
    // "[]" and not as a JSON array. The name of the resolving event is not part of the payload.
    EXPECT_EQ(event->eventPayload, (alm::JsonType{{"ActionId", "openModel"},
                                                  {"Arguments", "[]"},
                                                  {"SessionId", "session-x"},
                                                  {"projectPath", ""}}));

    // The front end's answer, made later than the future, completes it.
    const std::uint64_t later =
        uint64Of(single(inv::callMethod("getTimestamp", {future.get()})).get()) * 1000 + 2000;
    // The answer's time is in milliseconds and getTimestamp in whole seconds. A future made at 5.9
    // s has timestamp 5, so later is 5 * 1000 + 2000 = 7000, still after 5900; without the 2000 it
    // would be 5000 and lie before the future.
    EXPECT_EQ(serviceCall(service, "frontEndUiEvent",
                          alm::JsonType{{"sessionId", "session-x"},
                                        {"eventName", "modelOpened"},
                                        {"timestamp", later},
                                        {"value", "42"}}
                              .dump()),
              R"({"result":null})");
    // No pumping is needed: the future is already complete when the call that delivered the answer
    // returns.
    EXPECT_EQ(textOf(inv::getProperty(future.get(), "Status").get()), "COMPLETED");
    EXPECT_EQ(textOf(inv::getProperty(future.get(), "Value").get()), "42");
}

TEST_F(UiServiceTest, ConstructionsAreIndependentAndReleaseDestroysOnlyItsOwn) {
    const ArrayPtr first = makeService("session-1");
    const ArrayPtr second = makeService("session-2");
    // Replies go to every front end, so the two sessions' requests get ids of their own.
    orlix::testing::TestFrontEnd frontEnd;
    // Publishes a request and returns without waiting, so several can be under way at once.
    const auto ask = [&](std::uint64_t messageId, const std::string& session) {
        frontEnd.publishRaw(orlix::testing::TestFrontEnd::requestText(
            messageId, session, "UiService", "noSuchCall", alm::JsonType::object()));
    };
    // An ASSERT in a lambda leaves only the lambda. It keeps a missing reply from being
    // dereferenced, but the test goes on afterwards.
    const auto expectAnswered = [&](std::uint64_t messageId) {
        const auto reply = frontEnd.waitForReply(messageId);
        ASSERT_TRUE(reply) << "request " << messageId;
        EXPECT_EQ(reply->payload, "null") << reply->text;
    };
    // Both requests are sent before either reply is awaited, so the two services are live and
    // answering at the same time.
    ask(101, "session-1");
    ask(201, "session-2");
    expectAnswered(101);
    expectAnswered(201);

    inv::release(first.get());
    // The array is still there, but it no longer names an object, so no class is reported for it.
    EXPECT_FALSE(inv::classOf(first.get()).has_value());
    EXPECT_EQ(hostErrorOf([&] { serviceCall(first, "noSuchCall", "{}"); }),
              "ocos:invoke:InvalidObject");
    // Releasing the first service must not affect calls made on the second.
    EXPECT_EQ(serviceCall(second, "noSuchCall", "{}"), "null");

    // The released session's UiService is gone, so nothing takes its request: it gets the empty
    // reply at once, ahead of the other session's answer, which needs the main thread.
    ask(102, "session-1");
    ask(202, "session-2");
    expectAnswered(202);
    // The empty reply carries message id 0 and no payload, so it cannot be matched to request 102
    // by its id. The loop therefore checks both that nothing was answered as 102 and that such a
    // reply was seen.
    bool emptyReply = false;
    for (const auto& reply : frontEnd.replies()) {
        EXPECT_NE(reply.messageId, 102u) << reply.text;
        emptyReply = emptyReply || (reply.messageId == 0 && reply.payload.empty());
    }
    EXPECT_TRUE(emptyReply) << "no empty reply for the released session's request";
}

TEST_F(UiServiceTest, SubscriptionMethodsStartAndStopAProjectsEvents) {
    const std::string folder = ::testing::TempDir() + "/module_load_subscribed_project";
    std::filesystem::create_directories(folder);
    // The project is addressed from here on by the path openProject returns, not by the folder
    // passed in. The subscription and the expected payload use that same text.
    const auto factory = alm::GlobalProjectFactory::get();
    const std::string projectPath =
        fl::i18n::ustring_to_utf8(factory->openProject(fl::i18n::utf8_to_ustring(folder)).native());
    const auto projectService = alm::ProjectService::get(
        alm::ProjectServicePlatform::get(fl::i18n::utf8_to_ustring(projectPath)), false);
    // Stops the test on null, since the lambda below dereferences the service.
    ASSERT_NE(projectService, nullptr);
    // A second source of events, independent of the subscription, used at the end to tell when
    // earlier events would have arrived.
    const auto observer = alm::GlobalProjectObserver::get();

    const ArrayPtr service = makeService("session-events");
    orlix::testing::TestFrontEnd frontEnd("session-events");
    const ArrayPtr path = text(projectPath);
    const auto nameChanged = [&](const std::string& name) {
        projectService->emitGenericEvent(u"projectNameChanged", alm::JsonType{{"name", name}});
    };

    EXPECT_TRUE(inv::callMethod("subscribeToProjectEvents", {service.get(), path.get()}).empty());
    // Sent after subscribing, so it must be forwarded. The project path is added to its payload on
    // the way, which is how the front end can tell projects apart.
    nameChanged("subscribed");
    const auto event = frontEnd.waitForEvent("projectNameChanged");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->eventPayload,
              (alm::JsonType{{"name", "subscribed"}, {"projectPath", projectPath}}));

    // Only this subscription is ended. The service object lives on and still forwards the
    // observer's events.
    EXPECT_TRUE(inv::callMethod("unsubscribeToProjectEvents", {service.get(), path.get()}).empty());
    nameChanged("unsubscribed");
    // The observer's events are always forwarded, in order: once this one is in, an event of
    // the project sent before it would be too.
    observer->emitGenericEvent(u"marker", alm::JsonType::object());
    ASSERT_TRUE(frontEnd.waitForEvent("marker"));
    // The marker has no name, so the lookup uses a default: plain access to a missing key would
    // not do here.
    for (const auto& seen : frontEnd.events()) {
        EXPECT_NE(seen.eventPayload.value("name", ""), "unsubscribed") << seen.text;
    }
    factory->closeProject(fl::i18n::utf8_to_ustring(projectPath));
}

TEST_F(UiServiceTest, OpenDashboardRunsItsHostFunctionWithTheSessionWhileTheCallerWaits) {
    bool onMainThread = false;
    // The flag is captured by reference and read after the call, which works because the caller
    // waits until the function has run.
    define("dashboard.UiService.internalOpenDashboard", [&](const ovm::HostCall& call) {
        onMainThread = orlix::host::MainThread::instance().isMainThread();
        EXPECT_EQ(call.outputCount(), 0u);
    });
    // The session has a character outside ASCII, so its UTF-8 bytes have to arrive as they were
    // given.
    const ArrayPtr service = makeService("session-\xC3\xA9");
    EXPECT_TRUE(inv::callMethod("openDashboard", {service.get()}).empty());
    // Already run when the call returns: the caller waited for it.
    ASSERT_EQ(runs_["dashboard.UiService.internalOpenDashboard"].size(), 1u);
    EXPECT_EQ(runs_["dashboard.UiService.internalOpenDashboard"][0],
              std::vector<std::string>{"session-\xC3\xA9"});
    EXPECT_TRUE(onMainThread);

    // Defined directly in the host and not through the fixture, so it replaces the recording
    // function and this run adds nothing to runs_.
    vm_->functions().define("dashboard.UiService.internalOpenDashboard", [](const ovm::HostCall&) {
        throw cmddistributor::RuntimeException(1, "no window");
    });
    // Written out as a try block because hostErrorOf reports identifiers, and this error is
    // recognised by its message.
    try {
        inv::callMethod("openDashboard", {service.get()});
        FAIL() << "the function's error did not reach the caller";
    } catch (const cmddistributor::RuntimeException& e) {
        EXPECT_EQ(e.getMessage(), "no window");
    }

    // The failing function is still defined, so the new message shows that the missing distributor
    // is noticed before any function is run.
    vm_->setCmdDistributor(nullptr);
    try {
        inv::callMethod("openDashboard", {service.get()});
        FAIL() << "no distributor was not reported";
    } catch (const cmddistributor::RuntimeException& e) {
        EXPECT_EQ(e.getMessage(), "No CmdDistributor available");
        EXPECT_EQ(e.getExecutionStatus(), 2);
    }
    // The service is otherwise unchanged.
    EXPECT_EQ(serviceCall(service, "noSuchCall", "{}"), "null");
}

TEST_F(ModuleTest, HostExitQueuesTheShutdownFunctionWithoutWaitingForIt) {
    // No body is needed, since a recorded run is all the test looks for.
    define("dashboard.UiService.shutdown");
    ShutdownRegistry::NotifyExit();
    EXPECT_TRUE(runs_.empty()) << "the exit-time object must not wait for the shutdown function";
    // The function was only queued, so it runs once the main thread is pumped. Waiting on runs_
    // being non-empty also avoids the entry that indexing would create.
    pumpUntil([&] { return !runs_.empty(); }, "the queued shutdown function");
    ASSERT_EQ(runs_["dashboard.UiService.shutdown"].size(), 1u);
    EXPECT_TRUE(runs_["dashboard.UiService.shutdown"][0].empty()) << "it takes no inputs";

    // Queued again at a later exit, and never run: the host stops with it still queued.
    ShutdownRegistry::NotifyExit();
    // The second request is still queued at this point, because nothing has pumped the main thread
    // since the last exit notice.
    vm_->setCmdDistributor(nullptr);
    ShutdownRegistry::NotifyExit();  // no distributor: nothing to report, nothing thrown
    // Still the one run from the first exit: neither later notice ran the function on the spot.
    EXPECT_EQ(runs_["dashboard.UiService.shutdown"].size(), 1u);
}

}  // namespace
