/*
 * Exercises the registry that routes a request to a provider by the type held in its message, and
 * ties that routing to the provider's lifetime. PingProvider adds a fixed offset to the number it
 * receives, and its shared instance count lets the tests notice a call that arrives after
 * destruction. Fixture tests fetch the registry from an already completed future, while the last
 * test starts the host itself to see that future complete.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector/request_response/RequestResponseRegistry.hpp"
#include "orlix/host/Runtime.hpp"
#include "support/FutureErrors.hpp"
#include "support/HostTest.hpp"

using connector::request_response::getRequestResponseRegistry;
using connector::request_response::RequestResponseRegistry;
using connector::request_response::ServiceProvider;
using foundation::spf::Future;
using foundation::spf::Message;
using orlix::testing::errorText;

namespace {

struct Ping {
    int value = 0;
};
struct Unserved {};

// Answers a Ping with the number + offset; counts live instances.
class PingProvider : public ServiceProvider<PingProvider, Ping> {
  public:
    // Atomic because the racing test reads it in a handler on one thread while another thread may
    // be destroying the provider.
    static inline std::atomic<int> alive{0};

    PingProvider(std::shared_ptr<RequestResponseRegistry> registry, int offset)
        : ServiceProvider(registry), offset_(offset) {
        ++alive;
    }
    ~PingProvider() override { --alive; }

    Future<Message> handleRequest(Message request) override {
        EXPECT_GT(alive.load(), 0) << "called on a destroyed provider";
        const int value = request.take<Ping>().value;
        return foundation::spf::makeReadyFuture(Message(value + offset_));
    }

  private:
    int offset_;
};

std::shared_ptr<RequestResponseRegistry> registry() {
    auto future = getRequestResponseRegistry();
    // A ready future means the get() below returns without waiting.
    EXPECT_TRUE(future.isReady());
    return future.get();
}

}  // namespace

class RequestResponseTest : public orlix::testing::HostTest {};

TEST_F(RequestResponseTest, RoutesByTypeForTheProvidersLifetime) {
    auto reg = registry();
    {
        auto provider = PingProvider::create(reg, 100);
        EXPECT_TRUE(reg->hasProvider(typeid(Ping)));
        auto reply = reg->request(Message(Ping{5}));
        // The provider's offset of 100 turns 5 into 105.
        EXPECT_EQ(reply.get().take<int>(), 105);

        auto unserved = reg->request(Message(Unserved{}));
        EXPECT_NE(errorText(unserved).find("no service provider"), std::string::npos);
        auto empty = reg->request(Message());
        EXPECT_THROW(empty.get(), std::invalid_argument);
    }
    EXPECT_FALSE(reg->hasProvider(typeid(Ping)));
    auto afterDeath = reg->request(Message(Ping{1}));
    EXPECT_TRUE(afterDeath.hasError());
}

TEST_F(RequestResponseTest, ProviderNotOwnedThroughCreateIsNeverCalled) {
    auto reg = registry();
    PingProvider onStack(reg, 1);
    EXPECT_FALSE(reg->hasProvider(typeid(Ping)));
    EXPECT_TRUE(reg->request(Message(Ping{1})).hasError());
}

TEST_F(RequestResponseTest, RequestsRacingTheProvidersDestructionNeverReachADeadProvider) {
    auto reg = registry();
    for (int round = 0; round < 200; ++round) {
        auto provider = PingProvider::create(reg, 0);
        std::atomic<bool> go{false};
        std::thread requester([&] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 20; ++i) {
                auto reply = reg->request(Message(Ping{i}));
                if (reply.hasValue()) {
                    EXPECT_EQ(reply.get().take<int>(), i);
                }
            }
        });
        // Releases the spinning requester just before the reset, so its 20 requests overlap the
        // destruction. Requests that come too late may fail; those that succeed must echo i,
        // because the offset is 0.
        go = true;
        provider.reset();
        requester.join();
        EXPECT_EQ(PingProvider::alive.load(), 0);
    }
}

// Plain TEST rather than the fixture, because the future must be requested before the host runs.
TEST(RequestResponseLifecycleTest, RegistryFutureCompletesWhenTheHostStarts) {
    ASSERT_FALSE(orlix::host::isRunning());
    auto future = getRequestResponseRegistry();
    EXPECT_FALSE(future.isReady());
    orlix::host::start();
    EXPECT_TRUE(future.isReady());
    EXPECT_NE(future.get(), nullptr);
    orlix::host::stop();
}
