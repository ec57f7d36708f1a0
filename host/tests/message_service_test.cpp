/*
 * Checks how a message travels from one client's publish() to the handlers of other clients,
 * either on the bus's own delivery thread or through an executor given to subscribe(). The tests
 * create named clients, collect what arrives in an Inbox, and use the future returned by publish()
 * to learn that a message has been handled. ManualExecutor holds posted tasks, so a test decides
 * when and on which thread they run. The fixture tests need a running host, which some of them
 * stop and start again themselves, while the lifecycle test begins with the host stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/common/DataBuffer.hpp"
#include "connector/message_service/MessageService.hpp"
#include "orlix/host/Runtime.hpp"
#include "support/HostTest.hpp"

using connector::common::DataBuffer;
using connector::common::DataBufferStream;
using connector::message_service::createMessageService;
using connector::message_service::JsonMessage;
using connector::message_service::MessageService;
using connector::message_service::Subscription;
using orlix::testing::pumpFor;
using orlix::testing::pumpUntil;

namespace {

// Needs a running host: the creation future is then complete on return, so get() hands over the
// client without waiting. With the host stopped, the future stays pending until the next start.
std::shared_ptr<MessageService> newClient(const std::string& name) {
    auto future = createMessageService(name, {});
    EXPECT_TRUE(future.isReady()) << "createMessageService must be complete while the host runs";
    return future.get();
}

// Records what one subscription receives.
struct Inbox {
    // Held by the handler while it appends, because it may run on another thread than the one that
    // calls size() or snapshot().
    std::mutex mutex;
    std::vector<std::string> texts;
    // Entry i is the thread that delivered texts[i]; the handler appends to both under one lock.
    std::vector<std::thread::id> threads;

    // The returned handler captures this, so the Inbox must outlive the subscription. The tests
    // declare it before the handle, which is therefore destroyed first.
    MessageService::Handler handler() {
        return [this](const JsonMessage& message) {
            std::lock_guard lock(mutex);
            texts.push_back(message.hasData() ? message.text() : "<none>");
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return texts.size();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// An executor that keeps what the bus posts until the test runs it, on the thread it chooses.
class ManualExecutor final : public connector::message_service::Executor {
  public:
    // After refuse() the task is not stored and the caller learns it from the false result. An
    // accepted task adds to posts_, which does not go down when tasks run or are dropped.
    bool post(Task task) override {
        std::lock_guard lock(mutex_);
        if (refusing_) {
            return false;
        }
        tasks_.push_back(std::move(task));
        ++posts_;
        return true;
    }
    // Runs the tasks posted so far and those they post; returns how many ran.
    int runAll() {
        int ran = 0;
        for (;;) {
            // Declared inside the loop, so a finished task is destroyed before the next one is
            // taken, and without the lock held.
            Task task;
            {
                // The lock covers only the taking of a task. The task itself may call post(),
                // which locks mutex_ again, and a thread must not lock a std::mutex it already
                // holds.
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    return ran;
                }
                task = std::move(tasks_.front());
                // Taking from the front keeps the order of posting, which the tests on publication
                // order rely on.
                tasks_.erase(tasks_.begin());
            }
            task();
            ++ran;
        }
    }
    int posts() {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    // Destroys the tasks posted so far without running them, as an executor that ends does.
    void dropAll() {
        // Declared before the lock, so it is destroyed after the lock is released. The destructors
        // of the tasks, which complete their publications, then run without mutex_ held.
        std::vector<Task> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
    }
    // There is no way back to accepting; tasks stored earlier stay and can still be run or
    // dropped.
    void refuse() {
        std::lock_guard lock(mutex_);
        refusing_ = true;
    }

  private:
    std::mutex mutex_;
    std::vector<Task> tasks_;
    int posts_ = 0;
    bool refusing_ = false;
};

}  // namespace

class MessageServiceTest : public orlix::testing::HostTest {};

TEST_F(MessageServiceTest, PublicationReachesOtherClientsOnlyInOrderOnTheDeliveryThread) {
    auto alice = newClient("alice");
    auto bob = newClient("bob");
    auto carol = newClient("carol");
    Inbox aliceInbox, bobInbox, carolOther;
    // The handles are kept in variables for the whole test, since dropping a handle ends its
    // subscription.
    auto a = alice->subscribe("/chan", aliceInbox.handler()).get();
    auto b = bob->subscribe("/chan", bobInbox.handler()).get();
    auto c = carol->subscribe("/other", carolOther.handler()).get();

    std::vector<foundation::spf::Future<void>> published;
    for (int i = 0; i < 20; ++i) {
        published.push_back(alice->publish("/chan", DataBuffer(std::to_string(i))));
    }
    published.push_back(alice->publish("/chan"));  // no data
    // Waiting for every publication also means that no handler still appends, so the loop further
    // down can read bobInbox.threads without its mutex.
    for (auto& future : published) {
        future.get();  // complete once delivered
    }

    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back(std::to_string(i));
    }
    expected.push_back("<none>");
    EXPECT_EQ(bobInbox.snapshot(), expected);
    EXPECT_EQ(aliceInbox.size(), 0u) << "a client must not receive its own publications";
    EXPECT_EQ(carolOther.size(), 0u);
    for (const auto& thread : bobInbox.threads) {
        EXPECT_NE(thread, std::this_thread::get_id()) << "handlers run on the delivery thread";
        EXPECT_EQ(thread, bobInbox.threads.front());
    }
}

// Both subscriptions belong to one client and one channel, so each message reaches the throwing
// handler and the recording one. That get() returns without throwing shows that a handler's
// failure does not reach the publisher either.
TEST_F(MessageServiceTest, AThrowingHandlerIsCaughtAndTheBusGoesOn) {
    auto sender = newClient("sender");
    auto receiver = newClient("receiver");
    Inbox inbox;
    auto thrower =
        receiver
            ->subscribe("/chan",
                        [](const JsonMessage&) { throw std::runtime_error("handler failure"); })
            .get();
    auto recorder = receiver->subscribe("/chan", inbox.handler()).get();
    sender->publish("/chan", DataBuffer("one")).get();
    sender->publish("/chan", DataBuffer("two")).get();
    EXPECT_EQ(inbox.snapshot(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(MessageServiceTest, ClosingUnsubscribesAndWaitsForARunningHandler) {
    // On the delivery thread, and on an executor's thread.
    for (const bool viaExecutor : {false, true}) {
        SCOPED_TRACE(viaExecutor ? "executor" : "delivery thread");
        auto sender = newClient("sender");
        auto receiver = newClient("receiver");
        // A null executor selects the delivery thread; the runner thread below then has nothing to
        // do and ends at once.
        auto executor = viaExecutor ? std::make_shared<ManualExecutor>() : nullptr;
        // inHandler tells the test that the handler was entered, and release lets it leave. They
        // are atomic because one thread spins on what another writes.
        std::atomic<bool> inHandler{false}, release{false};
        std::atomic<int> calls{0};
        auto subscription = receiver
                                ->subscribe(
                                    "/chan",
                                    [&](const JsonMessage&) {
                                        ++calls;
                                        inHandler = true;
                                        while (!release) {
                                            std::this_thread::yield();
                                        }
                                    },
                                    executor)
                                .get();
        // The futures are not waited for, since the handler does not return until release is set.
        // The second message queues behind the first so that close() has something to drop.
        sender->publish("/chan", DataBuffer("first"));
        sender->publish("/chan", DataBuffer("queued behind it"));
        // runAll() stays inside the blocked handler, so it needs a thread of its own; the test
        // thread must remain free to set release.
        std::thread runner([&] {
            if (executor) {
                executor->runAll();
            }
        });
        // Without this wait close() could come before the handler started, and the test would not
        // meet a running handler.
        pumpUntil([&] { return inHandler.load(); }, "the handler to start");
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            subscription->close();
            closed = true;
        });
        // Gives a close() that does not wait enough time to return and set closed, which the next
        // check would catch.
        pumpFor(std::chrono::milliseconds(30));
        EXPECT_FALSE(closed) << "close() returned while the handler was still running";
        // Must come before the joins: the closer waits for the handler, and the handler waits for
        // release.
        release = true;
        closer.join();
        runner.join();
        EXPECT_FALSE(subscription->isOpen());
        // Nobody is subscribed any more, yet the publication completes. The count stays at 1, from
        // "first" alone: the queued message was dropped and "second" found no subscriber.
        sender->publish("/chan", DataBuffer("second")).get();
        EXPECT_EQ(calls.load(), 1) << "no call after close() returned";
    }
}

TEST_F(MessageServiceTest, DroppingTheHandleOrClosingFromInsideAHandlerUnsubscribes) {
    auto sender = newClient("sender");
    auto receiver = newClient("receiver");
    Inbox dropped;
    auto handle = receiver->subscribe("/chan", dropped.handler()).get();
    // This was the only reference to the subscription, so resetting it unsubscribes without a call
    // to close().
    handle.reset();

    // Declared ahead of subscribe() because the handler captures it by reference. It is assigned
    // before anything is published, so it is set by the time the handler reads it.
    std::shared_ptr<Subscription> self;
    std::atomic<int> selfCalls{0};
    self = receiver
               ->subscribe("/chan",
                           [&](const JsonMessage&) {
                               ++selfCalls;
                               self->close();  // on the delivery thread: must not deadlock
                           })
               .get();
    // Message "1" is delivered and closes the subscription during the call, so "2" finds it closed
    // and selfCalls stays at 1.
    sender->publish("/chan", DataBuffer("1")).get();
    sender->publish("/chan", DataBuffer("2")).get();
    EXPECT_EQ(dropped.size(), 0u);
    EXPECT_EQ(selfCalls.load(), 1);
}

TEST_F(MessageServiceTest, DestroyingAClientClosesItsSubscriptions) {
    auto sender = newClient("sender");
    auto receiver = newClient("receiver");
    Inbox inbox;
    auto handle = receiver->subscribe("/chan", inbox.handler()).get();
    receiver.reset();
    // The handle outlives its client and can still be asked for its state.
    EXPECT_FALSE(handle->isOpen());
    sender->publish("/chan", DataBuffer("x")).get();
    EXPECT_EQ(inbox.size(), 0u);
}

TEST_F(MessageServiceTest, StopDeliversWhatWasPublishedAndRefusesLaterPublications) {
    auto sender = newClient("sender");
    auto receiver = newClient("receiver");
    Inbox inbox;
    auto handle = receiver
                      ->subscribe("/chan",
                                  [&](const JsonMessage& message) {
                                      // Slows delivery to about 1 ms a message, so stop() is
                                      // likely to find part of the ten publications still waiting.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      inbox.handler()(message);
                                  })
                      .get();
    std::vector<foundation::spf::Future<void>> published;
    for (int i = 0; i < 10; ++i) {
        published.push_back(sender->publish("/chan", DataBuffer(std::to_string(i))));
    }
    orlix::host::stop();
    EXPECT_EQ(inbox.size(), 10u) << "stop() must deliver what was already published";
    for (auto& future : published) {
        // Checked without waiting, because stop() returns only after these messages were handled.
        EXPECT_TRUE(future.hasValue());
    }
    // Publishing on a stopped bus does not throw by itself: it returns a future that already holds
    // the error, and get() throws it.
    auto late = sender->publish("/chan", DataBuffer("late"));
    ASSERT_TRUE(late.hasError());
    EXPECT_THROW(late.get(), std::runtime_error);
    EXPECT_TRUE(receiver->subscribe("/chan", inbox.handler()).hasError());

    // Starting again brings delivery back, with the subscriptions made before.
    orlix::host::start();
    // The count becomes 11, ten from before the stop and "again". The refused "late" is not
    // delivered afterwards.
    sender->publish("/chan", DataBuffer("again")).get();
    EXPECT_EQ(inbox.size(), 11u);
}

TEST(MessageServiceLifecycleTest, ClientFutureCompletesWhenTheHostStarts) {
    // No fixture starts the host here; the future can only be seen pending if the host is stopped
    // at this point.
    ASSERT_FALSE(orlix::host::isRunning());
    auto future = createMessageService("early", {});
    EXPECT_FALSE(future.isReady());
    orlix::host::start();
    EXPECT_TRUE(future.isReady());
    auto client = future.get();
    EXPECT_EQ(client->name(), "early");
    // Without the fixture the test stops the host itself, so that it is not left running for the
    // tests that follow.
    orlix::host::stop();
}

TEST(DataBufferTest, StreamAppendsToTheBuffer) {
    DataBuffer buffer("a");
    {
        // The buffer is read only after this scope ends, so the test does not depend on when the
        // stream hands over its text.
        DataBufferStream stream(buffer);
        stream << "bc" << 12 << '\xC3' << '\xA4';
    }
    EXPECT_EQ(buffer.toString(), "abc12\xC3\xA4");
    // The size counts bytes, not characters: 1 for "a", 2 for "bc", 2 for "12" and 2 for the one
    // letter encoded as C3 A4.
    EXPECT_EQ(buffer.size(), 7u);
}

TEST_F(MessageServiceTest, SubscribersOfOnePublicationShareOneTextThatOutlivesTheHandler) {
    auto publisher = newClient("publisher");
    auto first = newClient("first");
    auto second = newClient("second");
    std::mutex mutex;
    std::vector<const std::string*> seen;
    std::vector<JsonMessage> kept;
    auto record = [&](const JsonMessage& message) {
        std::lock_guard lock(mutex);
        // The addresses serve only to compare identity and are not read through; the contents are
        // checked on the kept copies.
        seen.push_back(&message.text());
        kept.push_back(message);
    };
    auto a = first->subscribe("/shared", record).get();
    auto b = second->subscribe("/shared", record).get();

    // Waiting between the two publications fixes the layout: entries 0 and 1 come from the first
    // and 2 and 3 from the second, whichever subscriber was called first.
    publisher->publish("/shared", DataBuffer(std::string_view("{\"n\":1}"))).get();
    publisher->publish("/shared").get();  // no data

    std::lock_guard lock(mutex);
    ASSERT_EQ(kept.size(), 4u);
    // One text object per publication, not one copy per subscriber.
    EXPECT_EQ(seen[0], seen[1]);
    // Copies kept after the handlers returned still read the bytes.
    EXPECT_EQ(kept[0].text(), "{\"n\":1}");
    EXPECT_EQ(kept[1].text(), "{\"n\":1}");
    EXPECT_FALSE(kept[2].hasData());
    EXPECT_EQ(kept[2].text(), "");
    EXPECT_EQ(kept[3].text(), "");
}

TEST_F(MessageServiceTest, AnExecutorRunsItsSubscriptionsMessagesInPublicationOrder) {
    auto publisher = newClient("publisher");
    auto bridge = newClient("bridge");
    auto host = newClient("host");
    auto executor = std::make_shared<ManualExecutor>();
    Inbox viaExecutor, viaDeliveryThread;
    auto e = bridge->subscribe("/chan", viaExecutor.handler(), executor).get();
    auto d = host->subscribe("/chan", viaDeliveryThread.handler()).get();
    // The publisher's own subscription shares the inbox and the executor, so a message wrongly
    // sent back to it would show as an extra text and as a post above 21.
    auto own = publisher->subscribe("/chan", viaExecutor.handler(), executor).get();

    std::vector<foundation::spf::Future<void>> published;
    for (int i = 0; i < 20; ++i) {
        published.push_back(publisher->publish("/chan", DataBuffer(std::to_string(i))));
    }
    published.push_back(publisher->publish("/chan"));
    // 21 is twenty numbered messages plus the one without data. Once the delivery thread has
    // handled them all, an empty viaExecutor shows that its messages wait for the executor.
    pumpUntil([&] { return viaDeliveryThread.size() == 21; }, "the delivery thread's copies");
    EXPECT_EQ(viaExecutor.size(), 0u) << "nothing runs on the publisher's stack";
    EXPECT_EQ(executor->posts(), 21) << "one post a message, none for the publisher's own";
    EXPECT_FALSE(published.front().isReady()) << "complete only once every subscriber had it";

    std::thread runner([&] { executor->runAll(); });
    // Read before join(), after which the thread object no longer has the id of the thread it ran.
    const auto runnerId = runner.get_id();
    runner.join();
    auto expected = viaDeliveryThread.snapshot();
    EXPECT_EQ(viaExecutor.snapshot(), expected) << "each once, in publication order, none own";
    for (const auto& thread : viaExecutor.threads) {
        EXPECT_EQ(thread, runnerId);
    }
    for (auto& future : published) {
        // The wait is bounded, so a publication that does not complete fails the test instead of
        // hanging it.
        EXPECT_TRUE(future.waitFor(std::chrono::seconds(5)) && future.hasValue());
    }
}

TEST_F(MessageServiceTest, AnExecutorsHandlerThatThrowsIsCaughtAndTheNextMessageArrives) {
    auto publisher = newClient("publisher");
    auto receiver = newClient("receiver");
    auto executor = std::make_shared<ManualExecutor>();
    Inbox inbox;
    auto thrower = receiver
                       ->subscribe(
                           "/chan",
                           [](const JsonMessage& m) {
                               if (m.text() == "bad") {
                                   throw std::runtime_error("handler failure");
                               }
                           },
                           executor)
                       .get();
    auto recorder = receiver->subscribe("/chan", inbox.handler(), executor).get();
    // The futures must not be waited for here, since this same thread has yet to run the executor
    // that completes them.
    auto bad = publisher->publish("/chan", DataBuffer("bad"));
    auto good = publisher->publish("/chan", DataBuffer("good"));
    executor->runAll();
    EXPECT_EQ(inbox.snapshot(), (std::vector<std::string>{"bad", "good"}));
    // A handler that threw counts as having handled its message, so the publication completes with
    // a value and not with the handler's error.
    EXPECT_TRUE(bad.hasValue());
    EXPECT_TRUE(good.hasValue());
}

TEST_F(MessageServiceTest, ClosingAnExecutorsSubscriptionDropsWhatWaitsAndNeverDeadlocks) {
    auto publisher = newClient("publisher");
    auto receiver = newClient("receiver");
    auto executor = std::make_shared<ManualExecutor>();

    SCOPED_TRACE("closed before its executor runs it: nothing is called, publish() completes");
    Inbox early;
    auto closedEarly = receiver->subscribe("/early", early.handler(), executor).get();
    auto waiting = publisher->publish("/early", DataBuffer("x"));
    closedEarly->close();
    // The task is still in the executor after close(); running it finds the subscription closed,
    // so it skips the handler and completes the publication.
    executor->runAll();
    EXPECT_EQ(early.size(), 0u);
    EXPECT_TRUE(waiting.hasValue()) << "a dropped message counts as handled";

    SCOPED_TRACE("closed from inside its handler: what is still posted is dropped");
    std::shared_ptr<Subscription> self;
    // A plain int is enough, because runAll() calls the handler on the test thread.
    int selfCalls = 0;
    self = receiver
               ->subscribe(
                   "/self",
                   [&](const JsonMessage&) {
                       ++selfCalls;
                       self->close();
                   },
                   executor)
               .get();
    // Both messages are posted before anything runs, so the second already waits in the executor
    // when the first one closes the subscription.
    publisher->publish("/self", DataBuffer("1"));
    auto second = publisher->publish("/self", DataBuffer("2"));
    executor->runAll();
    EXPECT_EQ(selfCalls, 1);
    EXPECT_TRUE(second.hasValue());

    SCOPED_TRACE("closed from the executor's thread between calls: returns at once");
    Inbox between;
    auto other = receiver->subscribe("/between", between.handler(), executor).get();
    publisher->publish("/between", DataBuffer("a"));
    // Posted behind the task for "a", so it runs after that handler has returned, on the same
    // thread. A close() that waited for the executor to finish would here wait for itself.
    executor->post([&] { other->close(); });
    executor->runAll();
    EXPECT_EQ(between.snapshot(), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(other->isOpen());
}

TEST_F(MessageServiceTest, StopLeavesWhatAnExecutorHoldsToItAndARefusingExecutorDropsMessages) {
    auto publisher = newClient("publisher");
    auto receiver = newClient("receiver");
    auto executor = std::make_shared<ManualExecutor>();
    Inbox inbox;
    auto handle = receiver->subscribe("/chan", inbox.handler(), executor).get();
    auto before = publisher->publish("/chan", DataBuffer("before"));
    orlix::host::stop();
    EXPECT_FALSE(before.isReady()) << "stop() does not wait for an executor";
    EXPECT_TRUE(publisher->publish("/chan", DataBuffer("late")).hasError());
    // The executor can still run the message while the host is stopped, and the publication
    // completes then.
    executor->runAll();
    EXPECT_EQ(inbox.snapshot(), (std::vector<std::string>{"before"}));
    EXPECT_TRUE(before.hasValue());

    // The subscription made before the stop still works, so the same handle serves the remaining
    // steps.
    orlix::host::start();
    auto destroyedUnrun = publisher->publish("/chan", DataBuffer("destroyed unrun"));
    executor->dropAll();
    EXPECT_TRUE(destroyedUnrun.hasValue()) << "a task destroyed unrun drops its message";
    executor->refuse();
    auto refused = publisher->publish("/chan", DataBuffer("refused"));
    EXPECT_TRUE(refused.hasValue()) << "a refused message is dropped at once";
    // Only "before" was ever handled; the late, the destroyed and the refused message each ended
    // without a call.
    EXPECT_EQ(inbox.size(), 1u);
}
