#pragma once

// The stream under a page's WebSocket: passes what the page sends through FrameRules before
// the WebSocket stream reads it, so that the rules the library leaves unchecked are refused
// like the others. Writes go straight through. The stream below (TCP today) is a parameter.
//
// Bytes the page sent right behind its upgrade request, read with it, are checked and handed
// on before anything new is read from the socket.
//
// Reads are staged in a small buffer of its own (one chunk and at most
// FrameRules::kMaxUndecided bytes of an unfinished frame header), so every byte is copied
// once; the library's own reads are no larger. Over TCP, a read with nothing staged first
// waits for the socket to become readable without that buffer: a page idles between frames
// for most of its life, and most pages are idle.
//
// Runs on the connection's executor; one read and one write may be outstanding at a time.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "bridge/transport/CheckedBytes.hpp"

namespace orlix::bridge {

template <class NextLayer>
class CheckedStream {
  public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;

    explicit CheckedStream(NextLayer next, std::string earlyBytes = {})
        : next_(std::move(next)), bytes_(std::move(earlyBytes)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return boost::asio::async_compose<Handler, void(boost::beast::error_code, std::size_t)>(
            ReadOperation<MutableBuffers>{*this, buffers}, handler, next_.get_executor());
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    template <class MutableBuffers>
    struct ReadOperation {
        CheckedStream& stream;
        MutableBuffers buffers;
        enum class Step { start, posted, waiting, reading } step = Step::start;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code error = {}, std::size_t read = 0) {
            auto& bytes = stream.bytes_;
            const bool woke = step == Step::waiting;
            if (step == Step::reading || woke) {
                if (error) {
                    self.complete(error, 0);
                    return;
                }
                if (!woke) {
                    bytes.arrived(read);
                }
            }
            while (bytes.released() == 0 && bytes.stageEarlyBytes()) {
            }
            const bool ready = bytes.released() > 0 || boost::asio::buffer_size(buffers) == 0;
            if (ready && step == Step::start) {
                // A completion never runs inside the call that started it.
                step = Step::posted;
                boost::asio::post(stream.get_executor(), std::move(self));
                return;
            }
            if (ready) {
                self.complete({}, bytes.release(buffers));
                return;
            }
            if constexpr (kCanWaitUntilReadable) {
                if (!woke && bytes.empty() && !readableNow(stream.next_.socket())) {
                    bytes.dropSpaceIfEmpty();
                    step = Step::waiting;
                    stream.next_.socket().async_wait(boost::asio::socket_base::wait_read,
                                                     std::move(self));
                    return;
                }
            }
            step = Step::reading;
            stream.next_.async_read_some(bytes.freeSpace(), std::move(self));
        }
    };

    // Readable on the socket means readable on the stream only when nothing sits between them
    // (TLS may hold a decrypted record the socket no longer shows).
    static constexpr bool kCanWaitUntilReadable =
        std::is_same_v<NextLayer, boost::beast::tcp_stream>;

    // Whether a read would complete at once (bytes, the peer's end or an error wait). The
    // reactor is edge-triggered and a wait, unlike a read, does not try first: bytes whose
    // edge came while nothing was queued (a page held back, say) wake it only when some later
    // event on the socket does. Asked on the one io thread just before the wait is queued, so
    // that any later edge wakes the wait.
    static bool readableNow(boost::asio::ip::tcp::socket& socket) noexcept {
        char byte;
        const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    next_layer_type next_;
    CheckedBytes bytes_;
};

// The WebSocket close sequence ends the stream underneath.
template <class NextLayer>
void teardown(boost::beast::role_type role, CheckedStream<NextLayer>& stream,
              boost::beast::error_code& error) {
    using boost::beast::teardown;
    teardown(role, stream.next_layer(), error);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CheckedStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
    using boost::beast::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace orlix::bridge
