// With the process out of file descriptors, the server's accept loop waits between attempts
// (50 ms doubling up to 1 s) instead of spinning, logs the burst once, and serves the waiting
// connections once descriptors are free again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "RawConnection.hpp"
#include "ServerTest.hpp"
#include "bridge/BayeuxServer.hpp"

namespace {

using orlix::testing::RawConnection;
using namespace std::chrono_literals;

// Uses up every descriptor the process may open (under a lowered limit), and gives them back.
class DescriptorExhaustion {
  public:
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, openCount() + 64);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            held_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }

    void release() {
        for (const int fd : held_) {
            ::close(fd);
        }
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    static rlim_t openCount() {
        rlim_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            ++count;
        }
        return count;
    }

    rlimit saved_{};
    std::vector<int> held_;
};

// How many attempts the back-off allows within `elapsed` after a first failure.
std::size_t attemptsAllowed(std::chrono::milliseconds elapsed) {
    std::size_t attempts = 1;
    std::chrono::milliseconds at{0};
    std::chrono::milliseconds wait{50};
    while (at + wait <= elapsed) {
        at += wait;
        ++attempts;
        wait = std::min(wait * 2, std::chrono::milliseconds(1000));
    }
    return attempts;
}

using AcceptBackoffTest = orlix::testing::ServerTest;

TEST_F(AcceptBackoffTest, WaitsBetweenAttemptsAndServesOnceDescriptorsAreFree) {
    orlix::bridge::BayeuxServerOptions options;
    options.token = "backoff-token";
    orlix::bridge::BayeuxServer server(options);
    const auto port = server.start();

    // The sockets exist before the descriptors run out; connecting needs none.
    std::vector<RawConnection> waiting(3);
    for (auto& connection : waiting) {
        ASSERT_TRUE(connection.open());
    }
    DescriptorExhaustion exhaustion;
    const auto start = std::chrono::steady_clock::now();
    for (auto& connection : waiting) {
        ASSERT_TRUE(connection.connect(port));
    }
    std::this_thread::sleep_for(2500ms);
    const auto failed = server.failedAccepts();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    exhaustion.release();

    EXPECT_GE(failed, 3u) << "the server gave up retrying";
    EXPECT_LE(failed, attemptsAllowed(elapsed)) << "accept retried faster than its back-off";
    EXPECT_EQ(recordsContaining("Accepting a connection failed"), 1u);

    // Within the longest wait the waiting connections are served.
    for (auto& connection : waiting) {
        ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\n\r\n"));
        EXPECT_EQ(connection.readResponseHead(), 404);
    }
    EXPECT_EQ(recordsContaining("Accepting connections again"), 1u);
    RawConnection fresh;
    ASSERT_TRUE(fresh.openAndConnect(port));
    ASSERT_TRUE(
        fresh.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    EXPECT_EQ(fresh.readResponseHead(), 404);
}

}  // namespace
