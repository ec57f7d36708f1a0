/*
 * Drives FrontEndMessageService over the message bus of a running host, with TestFrontEnd playing
 * the browser side. A request published by the front end goes to the handlers connected for its
 * session, and their immediate or deferred answer comes back on the bus. Other tests go around the
 * bus, calling dispatch() or handleRequest() directly or going through the request registry, to
 * see errors that the channel does not publish. The last group covers registration, which is
 * counted: each registerService() needs its own unregisterService(), and the instance goes away
 * with the last one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FrontEndMessageService.hpp"
#include "connector/request_response/RequestResponseRegistry.hpp"
#include "orlix/host/Runtime.hpp"
#include "support/FutureErrors.hpp"
#include "support/HostTest.hpp"
#include "support/TestFrontEnd.hpp"

using dashboard::FrontEndEvent;
using dashboard::FrontEndMessage;
using dashboard::FrontEndMessageResponse;
using dashboard::FrontEndMessageService;
using dashboard::MessageHandlerResponse;
using dashboard::PromiseWrapper;
using dashboard::ReplyPromise;
using foundation::spf::Message;
using orlix::testing::errorText;
using orlix::testing::TestFrontEnd;

namespace frontend_test {
// A message type the service does not handle. Its named namespace gives it the plain qualified
// name that the expected error text contains.
struct Foreign {};
}  // namespace frontend_test

namespace {

// How long a check for silence waits. Such a check can only catch a message that arrives within
// this time, and it costs the full wait whenever it passes.
constexpr auto kQuiet = std::chrono::milliseconds(50);

// An immediate answer that repeats the request's id, which is what lets waitForReply() match it to
// the request. The empty last field means no error.
MessageHandlerResponse answer(const FrontEndMessage& message, const std::string& payload) {
    return MessageHandlerResponse::immediate({message.messageId, payload, ""});
}

}  // namespace

// The host running, the message service registered once, and a front end on the bus.
class FrontEndMessageServiceTest : public orlix::testing::HostTest {
  protected:
    // The host has to run first, because registerService() returns null until the registry is
    // available.
    void SetUp() override {
        HostTest::SetUp();
        service = FrontEndMessageService::registerService();
        ASSERT_NE(service, nullptr) << "the registry is ready once the host runs";
        frontEnd = std::make_unique<TestFrontEnd>("s1");
    }
    // Handlers are disconnected first, since many of them refer to locals of the finished test
    // body. The fixture's share of the service is dropped before the registration is given back,
    // and the host stops last.
    void TearDown() override {
        connections.clear();
        frontEnd.reset();
        service.reset();
        FrontEndMessageService::unregisterService();
        EXPECT_EQ(FrontEndMessageService::instance(), nullptr);
        HostTest::TearDown();
    }

    // Connections are kept in the order they were made, so connections.back() is the latest
    // handler. Each is scoped and disconnects when it is destroyed.
    void connect(const std::string& session, FrontEndMessageService::MessageHandler handler) {
        connections.emplace_back(service->connectMessageHandler(session, std::move(handler)));
    }

    std::shared_ptr<FrontEndMessageService> service;
    std::unique_ptr<TestFrontEnd> frontEnd;
    std::vector<boost::signals2::scoped_connection> connections;
};

TEST_F(FrontEndMessageServiceTest, UnhandledRequestGetsTheEmptyReplyWithMessageIdZero) {
    std::atomic<int> otherSessionCalls{0};
    connect("other", [&](const FrontEndMessage& m) {
        ++otherSessionCalls;
        return answer(m, "{}");
    });
    frontEnd->request("UiService", "anything");
    // The empty reply carries id 0 and not the request's id, so this waits for a number of replies
    // instead of a particular id.
    ASSERT_TRUE(frontEnd->waitForReplyCount(1));
    EXPECT_EQ(frontEnd->replies()[0].text, R"({"error":"","messageId":0,"payload":""})");
    EXPECT_EQ(otherSessionCalls.load(), 0);
}

TEST_F(FrontEndMessageServiceTest, FirstValidResponseWinsInConnectionOrder) {
    std::vector<std::string> asked;
    std::mutex askedMutex;
    // Makes a handler that notes its name when asked. `name` and `takes` are copied into it, as
    // they are gone once this call returns, while the list and its mutex are shared. A
    // default-constructed response declines the request and lets the next handler be asked.
    auto handler = [&](std::string name, bool takes) {
        return [&, name, takes](const FrontEndMessage& m) {
            {
                std::lock_guard lock(askedMutex);
                asked.push_back(name);
            }
            return takes ? answer(m, "\"" + name + "\"") : MessageHandlerResponse();
        };
    };
    connect("s1", handler("declines", false));
    connect("s1", handler("first", true));
    connect("s1", handler("second", true));
    connect("", handler("any", true));

    auto id = frontEnd->request("UiService", "call");
    auto reply = frontEnd->waitForReply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "\"first\"");
    // "second" and "any" are missing from the list, so asking stops at the first handler that
    // takes the request.
    EXPECT_EQ(asked, (std::vector<std::string>{"declines", "first"}));

    // The empty session is offered every session's requests that nobody before took.
    asked.clear();
    // None of the "s1" handlers applies to this session, which leaves only the handler connected
    // for the empty session.
    frontEnd->setSession("s2");
    id = frontEnd->request("UiService", "call");
    reply = frontEnd->waitForReply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "\"any\"");
    EXPECT_EQ(asked, (std::vector<std::string>{"any"}));
    // Two requests, two replies: a handler that declines or is never reached adds none.
    EXPECT_EQ(frontEnd->replies().size(), 2u);
}

TEST_F(FrontEndMessageServiceTest, ARequestAsksOnlyItsSessionsHandlersAmongAThousand) {
    constexpr int kSessions = 1000;
    // Sized once and never grown, because atomics can be neither copied nor moved.
    std::vector<std::atomic<int>> calls(kSessions);
    std::atomic<int> anyCalls{0};
    for (int i = 0; i < kSessions; ++i) {
        // Reached at i = 500, which puts the handler for every session between those of
        // "session-499" and "session-500".
        if (i == kSessions / 2) {
            // Connected before the last session's handler, so it is asked first.
            connect("", [&](const FrontEndMessage&) {
                // Counts the request and declines it, so the handler of the request's own session
                // still gets its turn.
                ++anyCalls;
                return MessageHandlerResponse();
            });
        }
        connect("session-" + std::to_string(i), [&, i](const FrontEndMessage& m) {
            ++calls[i];
            return answer(m, std::to_string(i));
        });
    }
    // The session is "session-999", the last one connected.
    frontEnd->setSession("session-" + std::to_string(kSessions - 1));
    auto id = frontEnd->request("UiService", "call");
    auto reply = frontEnd->waitForReply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, std::to_string(kSessions - 1));
    EXPECT_EQ(anyCalls.load(), 1);
    // A sum over the 999 other sessions is enough, since the counters only ever go up.
    int others = 0;
    for (int i = 0; i < kSessions - 1; ++i) {
        others += calls[i].load();
    }
    EXPECT_EQ(others, 0) << "handlers of other sessions were asked";
    EXPECT_EQ(calls[kSessions - 1].load(), 1);

    // Disconnected, the session's handler is asked no more.
    connections.back().disconnect();
    // The handler for every session is asked again and declines again, which brings its count to
    // 2. Nobody is left to take the request, so the reply is the empty one with id 0 and is
    // awaited by count.
    id = frontEnd->request("UiService", "call");
    ASSERT_TRUE(frontEnd->waitForReplyCount(2));
    EXPECT_EQ(frontEnd->replies()[1].text, R"({"error":"","messageId":0,"payload":""})");
    EXPECT_EQ(calls[kSessions - 1].load(), 1);
    EXPECT_EQ(anyCalls.load(), 2);
}

TEST_F(FrontEndMessageServiceTest, DeferredReplyCompletedFromAnotherThreadIsPublished) {
    std::vector<PromiseWrapper<ReplyPromise>> pending;
    connect("s1", [&](const FrontEndMessage&) {
        PromiseWrapper<ReplyPromise> promise(std::make_shared<ReplyPromise>());
        // The copy shares the promise with the response, so the test can complete it after the
        // handler has returned.
        pending.push_back(promise);
        return MessageHandlerResponse::deferred(promise);
    });
    const auto id = frontEnd->request("UiService", "slow");
    // Reads the list without waiting, so it relies on the handler having run by the time request()
    // returns.
    ASSERT_EQ(pending.size(), 1u);
    frontEnd->expectNoReplyWithin(kQuiet);
    // The thread gets its own share of the promise but only a reference to `id`, which the join
    // below keeps valid.
    std::thread completer([&, promise = pending[0]] {
        EXPECT_TRUE(promise->isPending());
        promise->setValue(Message(FrontEndMessageResponse{id, "{\"result\":1}", ""}));
    });
    completer.join();
    auto reply = frontEnd->waitForReply(id);
    ASSERT_TRUE(reply);
    // The payload is itself JSON text carried as a string, hence its escaped quotes. This front
    // end's first request has id 1.
    EXPECT_EQ(reply->text, R"({"error":"","messageId":1,"payload":"{\"result\":1}"})");
}

TEST_F(FrontEndMessageServiceTest, DeferredReplyThatNeverCompletesPublishesNothing) {
    std::vector<PromiseWrapper<ReplyPromise>> pending;
    connect("s1", [&](const FrontEndMessage&) {
        PromiseWrapper<ReplyPromise> promise(std::make_shared<ReplyPromise>());
        pending.push_back(promise);
        return MessageHandlerResponse::deferred(promise);
    });
    frontEnd->request("UiService", "never");
    // The promises sit in `pending` in request order: index 0 is "never", and index 1 is
    // "abandoned", which is dropped below.
    frontEnd->request("UiService", "abandoned");
    ASSERT_EQ(pending.size(), 2u);
    pending.pop_back();  // the last share of the second promise: its future fails
    frontEnd->expectNothingWithin(kQuiet);
    // A completion with something other than a reply is not published either.
    pending[0]->setValue(Message(std::string("not a reply")));
    frontEnd->expectNothingWithin(kQuiet);
}

// Sends unreadable texts, an incomplete request and a request whose handler throws. Each must pass
// without a publication, and a normal request afterwards must still be answered.
TEST_F(FrontEndMessageServiceTest, WhatCannotBeReadOrHandledPublishesNothingAndTheChannelGoesOn) {
    connect("s1", [](const FrontEndMessage& m) -> MessageHandlerResponse {
        if (m.serviceCall == "throws") {
            throw std::runtime_error("handler failure");
        }
        return answer(m, "{}");
    });
    frontEnd->publishRaw("not json");
    frontEnd->publishRaw(std::nullopt);  // no data: the empty text
    // Valid JSON, but with a message id and nothing else of a request.
    frontEnd->publishRaw(R"({"messageId":9})");
    // 100001 opening and as many closing brackets: well-formed JSON, nested far deeper than any
    // real message.
    frontEnd->publishRaw("[" + std::string(100000, '[') + std::string(100001, ']'));
    frontEnd->request("UiService", "throws");
    frontEnd->expectNothingWithin(kQuiet);

    // Answered by the same handler that threw before, so neither the bad input nor the exception
    // ended the subscription.
    const auto id = frontEnd->request("UiService", "fine");
    EXPECT_TRUE(frontEnd->waitForReply(id));
}

// Calls dispatch() directly, so that the exceptions reach the test. The flag switches one handler
// between two kinds of unusable promise.
TEST_F(FrontEndMessageServiceTest, DispatchRefusesAnUnusableDeferredPromise) {
    FrontEndMessage message;
    message.session = "s1";
    bool takeFutureFirst = false;
    connect("s1", [&](const FrontEndMessage&) {
        if (!takeFutureFirst) {
            // A wrapper with no promise in it at all.
            return MessageHandlerResponse::deferred(PromiseWrapper<ReplyPromise>());
        }
        PromiseWrapper<ReplyPromise> promise(std::make_shared<ReplyPromise>());
        // Takes the promise's one future here, so there is none left for dispatch() to wait on.
        promise->getFuture();
        return MessageHandlerResponse::deferred(promise);
    });
    try {
        service->dispatch(message);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Promise state isn't valid!");
    }
    takeFutureFirst = true;
    try {
        service->dispatch(message);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Promise already returned a future.");
    }
}

TEST_F(FrontEndMessageServiceTest, TypedRequestsThroughTheRegistry) {
    connect("s1", [](const FrontEndMessage& m) { return answer(m, "\"typed\""); });
    auto registry = connector::request_response::getRequestResponseRegistry().get();

    // The refusal is stored in the returned future and is thrown only by get().
    auto empty = registry->request(Message());
    EXPECT_THROW(empty.get(), std::invalid_argument) << "the registry refuses an empty request";

    // Straight to the provider, as the registry would hand them over.
    auto null = service->handleRequest(Message());
    EXPECT_EQ(errorText(null), "Service dashboard::FrontEndMessageService received null message.");
    auto foreign = service->handleRequest(Message(frontend_test::Foreign{}));
    EXPECT_EQ(errorText(foreign),
              "Unsupported message type frontend_test::Foreign for service "
              "dashboard::FrontEndMessageService");
    // The text was compared above; this checks the exception type with a request of its own.
    EXPECT_THROW(
        {
            auto f = service->handleRequest(Message(frontend_test::Foreign{}));
            f.get();
        },
        std::invalid_argument);

    FrontEndMessage request;
    // The test picks the id itself, as this request does not go through the front end's numbering.
    // The same number has to come back in the response.
    request.messageId = 12;
    request.session = "s1";
    auto reply = registry->request(Message(request));
    ASSERT_TRUE(reply.hasValue()) << errorText(reply);
    const auto response = reply.get().take<FrontEndMessageResponse>();
    EXPECT_EQ(response.messageId, 12u);
    EXPECT_EQ(response.payload, "\"typed\"");
    frontEnd->expectNothingWithin(kQuiet);  // a typed reply goes back to the caller only
}

TEST_F(FrontEndMessageServiceTest, EventsArePublishedOnTheRequestChannel) {
    service->sendEvent({"operationResult", R"({"b": "\u00e9", "a": 1})"});
    auto event = frontEnd->waitForEvent("operationResult");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text,
              "{\"eventName\":\"operationResult\",\"eventPayload\":{\"a\":1,\"b\":\"\xC3\xA9\"}}");
    EXPECT_EQ(event->sender, "DashboardUiService");
    // The unfinished object fails to parse, so the caller gets the error and no event goes out.
    EXPECT_THROW(service->sendEvent({"bad", "{"}), alm::JsonType::parse_error);
    // The service does not answer its own publication as if it were a request.
    frontEnd->expectNothingWithin(kQuiet);
}

// Leaves 200 replies pending, then lets eight threads compete to complete them. Each reply must be
// published exactly once, whichever thread gets there first.
TEST_F(FrontEndMessageServiceTest, RepliesCompletedFromManyThreadsAllArriveOnce) {
    constexpr std::size_t kRequests = 200;
    std::mutex pendingMutex;
    std::vector<std::pair<std::uint64_t, PromiseWrapper<ReplyPromise>>> pending;
    connect("s1", [&](const FrontEndMessage& m) {
        PromiseWrapper<ReplyPromise> promise(std::make_shared<ReplyPromise>());
        std::lock_guard lock(pendingMutex);
        // The id is stored beside its promise because the completing threads have to build the
        // reply without the original message.
        pending.emplace_back(m.messageId, promise);
        return MessageHandlerResponse::deferred(promise);
    });
    for (std::size_t i = 0; i < kRequests; ++i) {
        frontEnd->request("UiService", "deferred");
    }
    // From here on the list no longer changes, so the threads index it without the mutex.
    ASSERT_EQ(pending.size(), kRequests);

    // Eight threads race over every promise; each completes at most one.
    std::atomic<std::size_t> completions{0};
    std::vector<std::thread> completers;
    for (int t = 0; t < 8; ++t) {
        completers.emplace_back([&, t] {
            for (std::size_t i = 0; i < kRequests; ++i) {
                // Thread t starts at entry 25 * t and wraps round at 200, so thread 7 begins at
                // 175 and returns to 0 after 25 steps. The starts are evenly spread, and every
                // promise is tried by all eight threads.
                auto& [id, promise] = pending[(i + t * 25) % kRequests];
                // setValue() reports whether this attempt completed the promise. Counting only the
                // successes must give 200, although 1600 attempts are made.
                if (promise->setValue(Message(FrontEndMessageResponse{id, "{}", ""}))) {
                    ++completions;
                }
            }
        });
    }
    for (auto& thread : completers) {
        thread.join();
    }
    EXPECT_EQ(completions.load(), kRequests);
    ASSERT_TRUE(frontEnd->waitForReplyCount(kRequests));
    // The wait above ends at 200 replies, so this looks for any extra one that follows.
    frontEnd->expectNoReplyWithin(kQuiet);
    std::set<std::uint64_t> ids;
    for (const auto& reply : frontEnd->replies()) {
        // insert() reports false for an id already in the set, which names the duplicated reply.
        EXPECT_TRUE(ids.insert(reply.messageId).second) << "reply " << reply.messageId << " twice";
    }
    EXPECT_EQ(ids.size(), kRequests);
}

// Registration without the fixture's own share of the service.
class FrontEndRegistrationTest : public orlix::testing::HostTest {};

// Two registrations are made, so the first unregistration must leave the instance in place and the
// second must end it.
TEST_F(FrontEndRegistrationTest, LastUnregistrationReleasesTheInstance) {
    auto first = FrontEndMessageService::registerService();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(FrontEndMessageService::registerService(), first);
    std::weak_ptr<FrontEndMessageService> watch = first;
    // Gives up the test's own share, so that only the registrations can keep the instance alive
    // while `watch` observes it.
    first.reset();
    FrontEndMessageService::unregisterService();
    EXPECT_NE(FrontEndMessageService::instance(), nullptr);
    EXPECT_FALSE(watch.expired());
    FrontEndMessageService::unregisterService();
    EXPECT_EQ(FrontEndMessageService::instance(), nullptr);
    // Shows that the object is really destroyed, not merely no longer returned by instance().
    EXPECT_TRUE(watch.expired());

    // A new cycle makes a new, working service.
    auto again = FrontEndMessageService::registerService();
    ASSERT_NE(again, nullptr);
    TestFrontEnd frontEnd;
    frontEnd.request("UiService", "x");
    EXPECT_TRUE(frontEnd.waitForReplyCount(1));
    // The local share goes before the registration, so nothing in the test outlives the cycle.
    again.reset();
    FrontEndMessageService::unregisterService();
}

TEST_F(FrontEndRegistrationTest, ConcurrentRegistrationsAgreeOnOneInstance) {
    auto held = FrontEndMessageService::registerService();
    ASSERT_NE(held, nullptr);
    // Runs 800 register and unregister pairs, 100 on each of eight threads. The pairs balance, so
    // the number of registrations afterwards is what it was before.
    auto churn = [](auto&& check) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 100; ++i) {
                    // The returned share is a temporary that dies at the end of this statement,
                    // before the matching unregistration on the next one.
                    check(FrontEndMessageService::registerService());
                    FrontEndMessageService::unregisterService();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    };
    // While one registration is held, every registration gets that instance.
    churn([&](const std::shared_ptr<FrontEndMessageService>& got) { EXPECT_EQ(got, held); });
    // Gives back the first registration and the share that came with it; the threads have balanced
    // theirs, so no instance may remain.
    held.reset();
    FrontEndMessageService::unregisterService();
    EXPECT_EQ(FrontEndMessageService::instance(), nullptr);

    // With nothing held, cycles start and end concurrently; afterwards none is left behind.
    churn([](const std::shared_ptr<FrontEndMessageService>&) {});
    EXPECT_EQ(FrontEndMessageService::instance(), nullptr);

    // One more cycle: exactly one service answers, so no earlier one is still subscribed.
    auto last = FrontEndMessageService::registerService();
    ASSERT_NE(last, nullptr);
    TestFrontEnd frontEnd;
    frontEnd.request("UiService", "x");
    ASSERT_TRUE(frontEnd.waitForReplyCount(1));
    // A service left over from an earlier cycle would send an empty reply of its own, which would
    // show up here as a second one.
    frontEnd.expectNoReplyWithin(kQuiet);
    last.reset();
    FrontEndMessageService::unregisterService();
}

// Uses plain TEST because the host fixture would already have started the host. The test starts
// and stops the host itself.
TEST(FrontEndRegistrationBeforeStartTest, InstanceAppearsWhenTheHostStarts) {
    ASSERT_FALSE(orlix::host::isRunning());
    // The null result still counts as a registration: it takes effect when the host starts and is
    // given back below with unregisterService().
    EXPECT_EQ(FrontEndMessageService::registerService(), nullptr)
        << "the registry is not available before the host runs";
    orlix::host::start();  // completes the registry future: the set-up runs on this thread
    EXPECT_NE(FrontEndMessageService::instance(), nullptr);
    FrontEndMessageService::unregisterService();
    EXPECT_EQ(FrontEndMessageService::instance(), nullptr);
    orlix::host::stop();
}
