/*
 * Tests how service calls are scheduled, answered, cancelled and refused, and how generic events
 * reach their handlers. A typical test sends calls to a ProbeService, gathers the responses in an
 * Answers object and pumps until the expected number has arrived. The pumping matters because
 * tasks queued for the main thread run only while that thread runs its loop. Refusals, synchronous
 * calls and events are checked without pumping, since their outcome must be there when the call
 * returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alm/IServiceConnector.hpp"
#include "alm/OperationStatus.hpp"
#include "foundation/core/except/IException.hpp"
#include "orlix/host/MainThread.hpp"
#include "orlix/host/Runtime.hpp"
#include "support/HostTest.hpp"

using alm::IServiceConnector;
using alm::JsonType;
using alm::OperationManager;
using alm::OperationStatus;
using orlix::testing::pumpUntil;

namespace {

// A service whose calls say where they ran; "fail" throws, "echo" returns its arguments. Calls
// named "main:*" are scheduled on the main thread; "copy:*" too, with arguments of the
// scheduling's own (a member added). It notes which arguments object its last call received.
class ProbeService : public IServiceConnector {
  public:
    ProbeService() = default;
    explicit ProbeService(ustring projectPath) : IServiceConnector(std::move(projectPath)) {}

    ustring getServiceConnectorID() const override { return u"ProbeService"; }

    // Looks at the end of the name, so a scheduling prefix makes no difference here: "fail" and
    // "main:fail" both throw. A name with neither ending is answered with whether the call ran on
    // the main thread.
    JsonType serviceCallImpl(const std::string& name, const JsonType& args,
                             std::shared_ptr<OperationStatus>) override {
        // Counted before the throw, so failing calls count too.
        ++calls;
        // Kept for comparing addresses only; the arguments may be gone by the time a test reads
        // it.
        lastArgs = &args;
        if (name.ends_with("fail")) {
            throw std::runtime_error("probe failure");
        }
        if (name.ends_with("echo")) {
            return args;
        }
        return {{"main", orlix::host::isMainThread()}};
    }

    void scheduleServiceCall(std::shared_ptr<IServiceConnector> self, const std::string& name,
                             const JsonType& args, ServiceCallback callback,
                             std::shared_ptr<OperationStatus> operation) override {
        // A backward search from position 0 can match only at the start of the name.
        if (name.rfind("main:", 0) == 0) {
            scheduleOnMainThread(std::move(self), name, args, std::move(callback),
                                 std::move(operation));
        } else if (name.rfind("copy:", 0) == 0) {
            // The arguments are const and may be shared with the caller, so the member goes into a
            // copy, and the call receives a different object.
            JsonType changed = args;
            changed["copied"] = true;
            scheduleOnMainThread(std::move(self), name, changed, std::move(callback),
                                 std::move(operation));
        } else {
            IServiceConnector::scheduleServiceCall(std::move(self), name, args, std::move(callback),
                                                   std::move(operation));
        }
    }

    // Both are atomic because a pool thread may write them while the test thread reads.
    std::atomic<int> calls{0};
    std::atomic<const JsonType*> lastArgs{nullptr};
};

// Collects the responses a callback receives.
struct Answers {
    std::mutex mutex;
    std::vector<IServiceConnector::ServiceResponse> responses;

    // The callback holds this object's address, so the Answers must outlive the calls it is given
    // to. The lock covers responses that arrive on different threads; tests read the vector
    // directly only once the count shows that the expected ones are in.
    IServiceConnector::ServiceCallback callback() {
        return [this](IServiceConnector::ServiceResponse&& r) {
            std::lock_guard lock(mutex);
            responses.push_back(std::move(r));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return responses.size();
    }
};

// Rethrows the stored exception to find its kind: a user exception yields its ID, another standard
// exception its message. The pointer must not be null, and an exception of any other type passes
// on to the caller.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const foundation::core::except::IUserException& e) {
        return e.GetID();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The test framework builds a new fixture for each test, so the service's call counter starts at 0
// every time.
class ConnectorTest : public orlix::testing::HostTest {
  protected:
    std::shared_ptr<ProbeService> service = std::make_shared<ProbeService>();
};

}  // namespace

TEST_F(ConnectorTest, CallsRunWhereTheServiceSchedulesThem) {
    Answers answers;
    IServiceConnector::serviceCall(service, "main:where", JsonType::object(), answers.callback(),
                                   nullptr);
    IServiceConnector::serviceCall(service, "where", JsonType::object(), answers.callback(),
                                   nullptr);
    pumpUntil([&] { return answers.count() == 2; }, "two answers");
    std::vector<std::string> results;
    for (auto& r : answers.responses) {
        EXPECT_FALSE(r.error);
        results.push_back(r.result);
    }
    // The two calls may finish in either order. Sorting puts the text with false first, whichever
    // came first.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"{\"main\":false}", "{\"main\":true}"}));
}

TEST_F(ConnectorTest, EachOutcomeAnswersTheCallbackExactlyOnce) {
    // Cancelled before the rows run, so the call that carries it is refused at its start, not
    // interrupted halfway.
    auto cancelled = alm::createOperationForService(service, 0, true);
    ASSERT_TRUE(OperationManager::get()->cancelOperation(cancelled->getMainId()));

    struct Row {
        const char* name;
        std::string call;
        JsonType args;
        std::shared_ptr<OperationStatus> operation;
        std::string result;  // expected reply text, or
        std::string error;   // expected error text / id
    };
    // Given as b then a, while the expected text has a first, because JSON object keys are kept
    // sorted.
    const JsonType echoArgs = {{"b", "\xc3\xa9t\xc3\xa9"}, {"a", {1, 2}}};
    // A row with an empty error must succeed; the others must leave the result empty. In the last
    // row the service itself returns normally, and the failure comes from turning its reply into
    // text, since the byte 0xFF cannot occur in UTF-8.
    const std::vector<Row> rows = {
        {"success, compact text", "echo", echoArgs, nullptr,
         "{\"a\":[1,2],\"b\":\"\xc3\xa9t\xc3\xa9\"}", ""},
        {"exception", "main:fail", {}, nullptr, "", "probe failure"},
        {"pool exception", "fail", {}, nullptr, "", "probe failure"},
        {"cancelled before start",
         "main:where",
         {},
         cancelled,
         "",
         "alm:project_except:OperationCancelled"},
        {"reply that is not valid UTF-8", "echo", JsonType("\xff"), nullptr, "",
         "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one service, so only the growth of the counter during a row says anything
        // about that row.
        const int callsBefore = service->calls;
        Answers answers;
        IServiceConnector::serviceCall(service, row.call, row.args, answers.callback(),
                                       row.operation);
        pumpUntil([&] { return answers.count() >= 1; }, row.name);
        // The wait above ends at the first answer; this one gives a second, unwanted answer time
        // to show up.
        orlix::testing::pumpFor(std::chrono::milliseconds(20));
        ASSERT_EQ(answers.count(), 1u);
        const auto& response = answers.responses.front();
        if (row.error.empty()) {
            EXPECT_FALSE(response.error);
            EXPECT_EQ(response.result, row.result);
        } else {
            ASSERT_TRUE(response.error);
            EXPECT_EQ(errorText(response.error), row.error);
            EXPECT_EQ(response.result, "");
        }
        if (row.operation) {
            EXPECT_EQ(service->calls, callsBefore) << "a cancelled call must not run";
        }
    }
}

TEST_F(ConnectorTest, SharedArgumentsReachTheCallUncopiedUnlessTheSchedulingChangesThem) {
    struct Row {
        const char* call;
        bool sameObject;  // the call receives the caller's object itself
        const char* result;
    };
    const Row rows[] = {
        {"main:echo", true, R"({"a":[1,"x"]})"},
        {"echo", true, R"({"a":[1,"x"]})"},  // on the pool, by the default scheduling
        {"copy:echo", false, R"({"a":[1,"x"],"copied":true})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        // The inner list becomes an array, not an object, because its items are not key and value
        // pairs.
        auto args = std::make_shared<const JsonType>(JsonType{{"a", {1, "x"}}});
        // A plain address, so that the test holds no reference of its own once the arguments are
        // moved into the call.
        const JsonType* shared = args.get();
        Answers answers;
        IServiceConnector::serviceCallShared(service, row.call, std::move(args), answers.callback(),
                                             nullptr);
        // The caller has let go of the arguments: the queued call keeps them.
        pumpUntil([&] { return answers.count() == 1; }, row.call);
        ASSERT_FALSE(answers.responses[0].error);
        EXPECT_EQ(answers.responses[0].result, row.result);
        EXPECT_EQ(service->lastArgs.load() == shared, row.sameObject);
    }
    // A null pointer instead of arguments must arrive as a JSON null, which echo returns as the
    // text "null".
    Answers none;
    IServiceConnector::serviceCallShared(service, "main:echo", nullptr, none.callback(), nullptr);
    pumpUntil([&] { return none.count() == 1; }, "null arguments");
    EXPECT_EQ(none.responses[0].result, "null");
}

TEST_F(ConnectorTest, ACallTheHostCannotRunStillAnswersOnce) {
    // Without a service there is nothing to schedule, so the answer must be there as soon as
    // serviceCall returns.
    Answers refused;
    IServiceConnector::serviceCall(nullptr, "where", {}, refused.callback(), nullptr);
    ASSERT_EQ(refused.count(), 1u);
    EXPECT_EQ(errorText(refused.responses[0].error), "alm:project_except:ServiceCallNotRun");

    // Queued on the main thread, then dropped unrun by the host's stop.
    Answers dropped;
    auto operation = alm::createOperationForService(service, 0, true);
    IServiceConnector::serviceCall(service, "main:where", {}, dropped.callback(), operation);
    // Nothing has pumped the main thread since the call was queued, so it cannot have run yet.
    EXPECT_EQ(dropped.count(), 0u);
    // stop() destroys the queued task without running it, and the callback must have its answer by
    // the time stop() returns.
    orlix::host::stop();
    ASSERT_EQ(dropped.count(), 1u);
    EXPECT_EQ(errorText(dropped.responses[0].error), "alm:project_except:ServiceCallNotRun");
    // The operation must end even though its call did not run; otherwise it would look pending for
    // good.
    EXPECT_TRUE(operation->isFinished());

    // After the stop, scheduling is refused at once.
    Answers late;
    // One call for each route: the pool and the main-thread queue both refuse tasks after a stop.
    IServiceConnector::serviceCall(service, "where", {}, late.callback(), nullptr);
    IServiceConnector::serviceCall(service, "main:where", {}, late.callback(), nullptr);
    EXPECT_EQ(late.count(), 2u);
    // None of the four calls in this test reached the service.
    EXPECT_EQ(service->calls, 0);
    orlix::host::start();  // for the fixture's TearDown
}

TEST_F(ConnectorTest, ACallbackThatThrowsDoesNotTakeDownTheThread) {
    // Atomic because the two callbacks may run on different threads.
    std::atomic<int> runs{0};
    for (const char* call : {"where", "main:where"}) {
        IServiceConnector::serviceCall(
            service, call, {},
            [&](IServiceConnector::ServiceResponse&&) {
                ++runs;
                throw std::runtime_error("callback failure");
            },
            nullptr);
    }
    pumpUntil([&] { return runs == 2; }, "both callbacks");
    // An exception that escaped a worker's thread function would end the process, so one more
    // answer from the pool shows that it was caught.
    Answers after;
    IServiceConnector::serviceCall(service, "where", {}, after.callback(), nullptr);
    pumpUntil([&] { return after.count() == 1; }, "a later pool call");
}

TEST_F(ConnectorTest, SynchronousCallRunsOnTheCallingThread) {
    // This form returns the value directly, with no callback and no pumping. The test itself runs
    // on the main thread, hence true.
    EXPECT_EQ(service->serviceCall("where", {}), (JsonType{{"main", true}}));
    EXPECT_THROW(service->serviceCall("fail", {}), std::runtime_error);
    auto operation = alm::createOperationForService(service, 0, true);
    // With the operation cancelled beforehand, the call must throw a user exception instead of
    // returning a value.
    operation->cancel();
    EXPECT_THROW(service->serviceCall("where", {}, operation),
                 foundation::core::except::IUserException);
}

TEST_F(ConnectorTest, CancelOperationOnlyForALiveUnfinishedOperation) {
    auto manager = OperationManager::get();
    auto live = alm::createOperationForService(service, 0, true);
    // Two operations of the same service must differ in ID, or cancelling one could hit the other.
    EXPECT_NE(live->getMainId(), alm::createOperationForService(service, 0, true)->getMainId());
    EXPECT_TRUE(manager->cancelOperation(live->getMainId()));
    EXPECT_TRUE(live->isCancelled());
    EXPECT_FALSE(manager->cancelOperation(live->getMainId())) << "already cancelled";

    EXPECT_FALSE(manager->cancelOperation(boost::uuids::random_generator()())) << "unknown";

    auto finished = alm::createOperationForService(service, 0, true);
    Answers answers;
    // The call is given the operation, which must count as finished once the answer is in, with no
    // further step by the caller.
    IServiceConnector::serviceCall(service, "where", {}, answers.callback(), finished);
    pumpUntil([&] { return answers.count() == 1; }, "the call");
    EXPECT_TRUE(finished->isFinished());
    EXPECT_FALSE(manager->cancelOperation(finished->getMainId())) << "finished";
    EXPECT_FALSE(finished->isCancelled());

    auto released = alm::createOperationForService(service, 0, true);
    // The ID is copied first, because after the reset it is all that is left to ask with.
    const auto releasedId = released->getMainId();
    released.reset();
    EXPECT_FALSE(manager->cancelOperation(releasedId)) << "released";

    // The last argument decides whether the operation may be cancelled; here it may not, although
    // it is alive and unfinished.
    auto fixed = alm::createOperationForService(service, 0, false);
    EXPECT_FALSE(manager->cancelOperation(fixed->getMainId())) << "not cancellable";
}

TEST_F(ConnectorTest, GenericEventsReachHandlersWithTheProjectPathUntilDisconnected) {
    auto projectService = std::make_shared<ProbeService>(u"/projects/p1");
    struct Seen {
        ustring name, path;
        JsonType payload;
    };
    // Each entry copies the payload, so the first one still shows {"x":1} after its handler adds a
    // member for the next.
    std::vector<Seen> seen;
    auto first = projectService->onAny([&](const ustring& n, const ustring& p, JsonType& payload) {
        seen.push_back({n, p, payload});
        payload["touched"] = true;  // later handlers see the same payload
    });
    auto second = projectService->onAny([&](const ustring& n, const ustring& p, JsonType& payload) {
        seen.push_back({n + u"#2", p, payload});
    });
    // The handlers run inside this call, in the order they were connected, so the results can be
    // checked without pumping.
    projectService->emitGenericEvent(u"changed", {{"x", 1}});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, u"changed");
    EXPECT_EQ(seen[0].path, u"/projects/p1");
    EXPECT_EQ(seen[0].payload, (JsonType{{"x", 1}}));
    EXPECT_EQ(seen[1].name, u"changed#2");
    EXPECT_EQ(seen[1].payload, (JsonType{{"touched", true}, {"x", 1}}));

    first.disconnect();
    second.disconnect();
    // With both handlers disconnected the count stays at the 2 entries of the first event.
    projectService->emitGenericEvent(u"changed", {});
    EXPECT_EQ(seen.size(), 2u);

    // A project-independent service passes an empty path; a handler's error reaches the emitter.
    auto conn = service->onAny([&](const ustring&, const ustring& p, JsonType&) {
        EXPECT_TRUE(p.empty());
        throw std::runtime_error("handler failure");
    });
    EXPECT_THROW(service->emitGenericEvent(u"e", nullptr), std::runtime_error);
    conn.disconnect();
}

TEST_F(ConnectorTest, ConcurrentCallsAndCancellationsAnswerEveryCallOnce) {
    constexpr int perThread = 200;
    Answers answers;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // start. The rest is captured by reference and outlives the threads, which are joined
        // below.
        callers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                auto operation = alm::createOperationForService(service, 0, true);
                // Threads 1 and 3 use the main thread, 0 and 2 the pool.
                IServiceConnector::serviceCall(service, t % 2 ? "main:where" : "where", {},
                                               answers.callback(), operation);
                // Races with the call on purpose: the cancellation may come before the call
                // starts, while it runs or after it has finished. The return value is ignored
                // because each of these is valid and must give one answer.
                OperationManager::get()->cancelOperation(operation->getMainId());
            }
        });
    }
    // Tasks for the main thread stay queued while this thread joins; the pumping below runs them.
    for (auto& c : callers) {
        c.join();
    }
    // 4 threads with 200 calls each make 800 answers, cancelled calls included.
    pumpUntil([&] { return answers.count() == 4 * perThread; }, "every answer");
    orlix::testing::pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(answers.count(), 4u * perThread);
}
