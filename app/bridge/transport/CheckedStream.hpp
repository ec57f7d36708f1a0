#pragma once

// The TCP stream under a page's WebSocket: passes what the page sends through FrameRules
// before the WebSocket stream reads it, so that the rules the library leaves unchecked are
// refused like the others. Writes go straight through.
//
// Bytes the page sent right behind its upgrade request, read with it, are checked and handed
// on before anything new is read from the socket.
//
// Reads are staged in a small buffer of its own (one chunk and at most
// FrameRules::kMaxUndecided bytes of an unfinished frame header), so every byte is copied
// once; the library's own reads are no larger.
//
// Runs on the connection's executor; one read and one write may be outstanding at a time.

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "bridge/transport/WebSocketRules.hpp"

namespace orlix::bridge {

class CheckedStream {
  public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using next_layer_type = boost::beast::tcp_stream;

    explicit CheckedStream(boost::asio::ip::tcp::socket socket, std::string earlyBytes = {})
        : next_(std::move(socket)), early_(std::move(earlyBytes)) {}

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
    static constexpr std::size_t kChunk = 8 * 1024;

    template <class MutableBuffers>
    struct ReadOperation {
        CheckedStream& stream;
        MutableBuffers buffers;
        enum class Step { start, posted, reading } step = Step::start;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code error = {}, std::size_t read = 0) {
            if (step == Step::reading) {
                if (error) {
                    self.complete(error, 0);
                    return;
                }
                stream.arrived(read);
            }
            while (stream.released_ == 0 && stream.stageEarlyBytes()) {
            }
            const bool ready = stream.released_ > 0 || boost::asio::buffer_size(buffers) == 0;
            if (ready && step == Step::start) {
                // A completion never runs inside the call that started it.
                step = Step::posted;
                boost::asio::post(stream.get_executor(), std::move(self));
                return;
            }
            if (ready) {
                self.complete({}, stream.release(buffers));
                return;
            }
            step = Step::reading;
            stream.next_.async_read_some(stream.freeSpace(), std::move(self));
        }
    };

    // The space after what is staged, once staged bytes have moved to the front.
    boost::asio::mutable_buffer freeSpace() noexcept;
    // `count` bytes arrived in freeSpace(): check them with what was undecided.
    void arrived(std::size_t count) noexcept;
    // Moves early bytes into freeSpace() as if they had arrived; false when none are left.
    bool stageEarlyBytes() noexcept;
    // Copies released bytes into `buffers`; returns how many.
    template <class MutableBuffers>
    std::size_t release(const MutableBuffers& buffers) {
        const auto copied = boost::asio::buffer_copy(
            buffers, boost::asio::const_buffer(staged_.data() + begin_, released_));
        begin_ += copied;
        released_ -= copied;
        return copied;
    }

    next_layer_type next_;
    FrameRules rules_;
    std::array<char, kChunk + FrameRules::kMaxUndecided> staged_{};
    std::size_t begin_ = 0;     // first staged byte not yet handed on
    std::size_t released_ = 0;  // staged bytes from begin_ that may be handed on
    std::size_t end_ = 0;       // one past the last staged byte
    std::string early_;
    std::size_t earlyTaken_ = 0;
};

// The WebSocket close sequence ends the TCP stream underneath.
void teardown(boost::beast::role_type role, CheckedStream& stream, boost::beast::error_code& error);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, CheckedStream& stream,
                    TeardownHandler&& handler) {
    using boost::beast::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace orlix::bridge
