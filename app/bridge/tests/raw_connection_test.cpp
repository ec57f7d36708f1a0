// The raw client's waits outlast signals: a fuzzer's or test runner's timer that interrupts a
// wait must not read as the server's silence, or a check on the server fails at random.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "RawConnection.hpp"

namespace {

using orlix::testing::RawConnection;
using namespace std::chrono_literals;

// A loopback listener that accepts one connection, so the test can play the server by hand.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() {
        if (peer_ >= 0) {
            ::close(peer_);
        }
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    int accept() { return peer_ = ::accept(fd_, nullptr, nullptr); }

  private:
    int fd_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
};

// Installs a SIGALRM handler without SA_RESTART, so that blocking calls fail with EINTR.
class InterruptingAlarm {
  public:
    InterruptingAlarm() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &saved_);
    }
    ~InterruptingAlarm() { ::sigaction(SIGALRM, &saved_, nullptr); }

  private:
    struct sigaction saved_ {};
};

TEST(RawConnectionTest, ASignalDuringAWaitDoesNotEndIt) {
    Listener listener;
    InterruptingAlarm alarm;
    RawConnection connection;
    ASSERT_TRUE(connection.openAndConnect(listener.port()));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    const pthread_t reader = ::pthread_self();
    std::thread server([&] {
        // Several signals, so that some land while the reader waits, then the frame it waits for.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(20ms);
            ::pthread_kill(reader, SIGALRM);
        }
        const char pong[] = {'\x8a', '\x02', 'o', 'k'};
        ::send(peer, pong, sizeof pong, MSG_NOSIGNAL);
    });
    const auto frame = connection.readFrame(10s);
    server.join();

    EXPECT_EQ(frame.opcode, 0xa);
    EXPECT_EQ(frame.payload, "ok");
    EXPECT_EQ(connection.end(), RawConnection::End::open);
}

}  // namespace
