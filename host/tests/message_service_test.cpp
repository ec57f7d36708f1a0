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

std::shared_ptr<MessageService> newClient(const std::string& name) {
    auto future = createMessageService(name, {});
    EXPECT_TRUE(future.isReady()) << "createMessageService must be complete while the host runs";
    return future.get();
}

// Records what one subscription receives.
struct Inbox {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;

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

}  // namespace

class MessageServiceTest : public orlix::testing::HostTest {};

TEST_F(MessageServiceTest, PublicationReachesOtherClientsOnlyInOrderOnTheDeliveryThread) {
    auto alice = newClient("alice");
    auto bob = newClient("bob");
    auto carol = newClient("carol");
    Inbox aliceInbox, bobInbox, carolOther;
    auto a = alice->subscribe("/chan", aliceInbox.handler()).get();
    auto b = bob->subscribe("/chan", bobInbox.handler()).get();
    auto c = carol->subscribe("/other", carolOther.handler()).get();

    std::vector<foundation::spf::Future<void>> published;
    for (int i = 0; i < 20; ++i) {
        published.push_back(alice->publish("/chan", DataBuffer(std::to_string(i))));
    }
    published.push_back(alice->publish("/chan"));  // no data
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
    auto sender = newClient("sender");
    auto receiver = newClient("receiver");
    std::atomic<bool> inHandler{false}, release{false};
    std::atomic<int> calls{0};
    auto subscription = receiver
                            ->subscribe("/chan",
                                        [&](const JsonMessage&) {
                                            ++calls;
                                            inHandler = true;
                                            while (!release) {
                                                std::this_thread::yield();
                                            }
                                        })
                            .get();
    sender->publish("/chan", DataBuffer("first"));
    pumpUntil([&] { return inHandler.load(); }, "the handler to start");
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        subscription->close();
        closed = true;
    });
    pumpFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(closed) << "close() returned while the handler was still running";
    release = true;
    closer.join();
    EXPECT_FALSE(subscription->isOpen());
    sender->publish("/chan", DataBuffer("second")).get();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(MessageServiceTest, DroppingTheHandleOrClosingFromInsideAHandlerUnsubscribes) {
    auto sender = newClient("sender");
    auto receiver = newClient("receiver");
    Inbox dropped;
    auto handle = receiver->subscribe("/chan", dropped.handler()).get();
    handle.reset();

    std::shared_ptr<Subscription> self;
    std::atomic<int> selfCalls{0};
    self = receiver
               ->subscribe("/chan",
                           [&](const JsonMessage&) {
                               ++selfCalls;
                               self->close();  // on the delivery thread: must not deadlock
                           })
               .get();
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
        EXPECT_TRUE(future.hasValue());
    }
    auto late = sender->publish("/chan", DataBuffer("late"));
    ASSERT_TRUE(late.hasError());
    EXPECT_THROW(late.get(), std::runtime_error);
    EXPECT_TRUE(receiver->subscribe("/chan", inbox.handler()).hasError());

    // Starting again brings delivery back, with the subscriptions made before.
    orlix::host::start();
    sender->publish("/chan", DataBuffer("again")).get();
    EXPECT_EQ(inbox.size(), 11u);
}

TEST(MessageServiceLifecycleTest, ClientFutureCompletesWhenTheHostStarts) {
    ASSERT_FALSE(orlix::host::isRunning());
    auto future = createMessageService("early", {});
    EXPECT_FALSE(future.isReady());
    orlix::host::start();
    EXPECT_TRUE(future.isReady());
    auto client = future.get();
    EXPECT_EQ(client->name(), "early");
    orlix::host::stop();
}

TEST(DataBufferTest, StreamAppendsToTheBuffer) {
    DataBuffer buffer("a");
    {
        DataBufferStream stream(buffer);
        stream << "bc" << 12 << '\xC3' << '\xA4';
    }
    EXPECT_EQ(buffer.toString(), "abc12\xC3\xA4");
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
        seen.push_back(&message.text());
        kept.push_back(message);
    };
    auto a = first->subscribe("/shared", record).get();
    auto b = second->subscribe("/shared", record).get();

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
