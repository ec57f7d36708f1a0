#include "bridge/transport/PageSocket.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>

#include "bridge/BridgeLog.hpp"
#include "bridge/transport/CheckedStream.hpp"
#include "bridge/transport/ConnectionEnds.hpp"
#include "bridge/transport/IoThread.hpp"
#include "bridge/transport/PhaseTable.hpp"
#include "bridge/transport/Streams.hpp"

namespace orlix::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// An upgraded socket's page sends its handshake (or resume) at once; one that stays silent is
// not a page. A close the server starts waits as long for the peer's answer, then tears down.
constexpr auto kFirstFrameTimeout = std::chrono::seconds(5);
constexpr auto kCloseTimeout = std::chrono::seconds(2);

constexpr const char* kGoingAway = "the server is stopping";
// The most read buffer a page keeps between messages.
constexpr std::size_t kKeptReadBuffer = 16 * 1024;
}  // namespace

template <class NextLayer>
PageSocket<NextLayer>::PageSocket(NextLayer stream, asio::io_context& io,
                                  std::shared_ptr<ConnectionOwner> owner, std::size_t maxFrameBytes,
                                  std::string peer)
    : ws_(std::move(stream))
    , io_(io)
    , owner_(std::move(owner))
    , maxFrameBytes_(maxFrameBytes)
    , peer_(std::move(peer))
    , firstFrameDeadline_(io.get_executor()) {}

template <class NextLayer>
PageSocket<NextLayer>::~PageSocket() = default;

template <class NextLayer>
void PageSocket<NextLayer>::run(Request request, std::shared_ptr<SocketUser> user) {
    assertOnIoThread(io_);
    user_ = std::move(user);
    owner_->connectionOpened(this->shared_from_this());
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = kCloseTimeout;  // the upgrade's answer and every close
    ws_.set_option(timeouts);
    // The size limit is enforced in onRead, not by the stream: the stream's own refusal tears
    // the connection down with the rest of the frame unread, so that the peer may get a reset
    // instead of the close frame.
    ws_.read_message_max(0);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code error) {
        self->onAccept(error);
    });
}

template <class NextLayer>
void PageSocket<NextLayer>::step(SocketEvent event) {
    assertOnIoThread(io_);
    phases::step(phase_, event, [this](const SocketTransition& transition) {
        if (transition.end != SocketEnd::None && user_) {
            user_->socketEnding(transition.end == SocketEnd::Orderly);
        }
        return perform(transition.action);
    });
}

template <class NextLayer>
std::optional<SocketEvent> PageSocket<NextLayer>::perform(SocketAction action) {
    switch (action) {
        case SocketAction::None:
            break;
        case SocketAction::StartReading:
            ws_.text(true);
            ws_.auto_fragment(false);
            user_->socketOpened();
            firstFrameDeadline_.arm(kFirstFrameTimeout, this->weak_from_this(),
                                    [](PageSocket& self) {
                                        logBridgeInfo("Dropped the front-end connection of " +
                                                      self.peer_ + ": no message in time");
                                        self.step(SocketEvent::IdleTimeout);
                                    });
            doRead();
            break;
        case SocketAction::PostWrite:
            postWrite();
            break;
        case SocketAction::WriteQueued:
            return writeQueued();
        case SocketAction::DrainQueued:
            return drainQueued();
        case SocketAction::KeepOwnOnly:
            return keepOwnOnly();
        case SocketAction::CloseGoingAway:
            sendClose(websocket::close_code::going_away, kGoingAway);
            break;
        case SocketAction::ClosePolicy:
            sendClose(websocket::close_code::policy_error, "session ended");
            break;
        case SocketAction::CloseTooBig:
            sendClose(websocket::close_code::too_big, "frame too large");
            break;
        case SocketAction::TearDown:
            tearDown();
            break;
    }
    return std::nullopt;
}

template <class NextLayer>
void PageSocket<NextLayer>::onAccept(beast::error_code error) {
    if (error) {
        logConnectionEnd("The front-end connection of " + peer_, "the WebSocket upgrade", error);
        step(SocketEvent::UpgradeFailed);
        return;
    }
    step(SocketEvent::Upgraded);
}

template <class NextLayer>
void PageSocket<NextLayer>::readMore() {
    assertOnIoThread(io_);
    auto self = std::move(awaitingUser_);
    if (isLive(phase_)) {
        doRead();
    }
}

template <class NextLayer>
void PageSocket<NextLayer>::doRead() {
    // A message starts in a small buffer, which a page keeps while it waits between messages
    // (most of its life): most messages fit, and a longer one grows it as it comes.
    constexpr std::size_t kFirstChunk = 512;
    constexpr std::size_t kReadChunk = 64 * 1024;
    ws_.async_read_some(buffer_, buffer_.size() == 0 ? kFirstChunk : kReadChunk,
                        [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                            self->onRead(error);
                        });
}

template <class NextLayer>
void PageSocket<NextLayer>::onRead(beast::error_code error) {
    if (error) {
        logConnectionEnd("The front-end connection of " + peer_, "reading", error);
        step(error == websocket::error::closed ? SocketEvent::PeerClosed : SocketEvent::ReadFailed);
        return;
    }
    if (!isLive(phase_)) {
        step(SocketEvent::ReadDone);  // a frame that came as the socket closes: dropped
        return;
    }
    if (buffer_.size() > maxFrameBytes_) {
        // Close frame 1009; closing reads and discards the rest until the peer's close frame.
        buffer_.consume(buffer_.size());
        logBridgeWarning("Closed the front-end connection of " + peer_ +
                         ": a frame exceeded the size limit");
        step(SocketEvent::FrameTooLarge);
        return;
    }
    if (!ws_.is_message_done()) {
        doRead();
        return;
    }
    auto frame = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptReadBuffer) {
        buffer_.shrink_to_fit();  // one large message does not stay with the page
    }
    firstFrameDeadline_.cancel();
    step(SocketEvent::ReadDone);
    // Until the user asks for the next frame nothing is outstanding that would hold the socket.
    awaitingUser_ = this->shared_from_this();
    user_->frameArrived(std::move(frame));
}

template <class NextLayer>
void PageSocket<NextLayer>::outgoingReady() {
    assertOnIoThread(io_);
    step(SocketEvent::OutgoingReady);
}

template <class NextLayer>
void PageSocket<NextLayer>::postWrite() {
    // Posted, so that what else becomes ready in this turn goes out in the same frame.
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this()] { self->step(SocketEvent::WriteDue); });
}

template <class NextLayer>
SocketEvent PageSocket<NextLayer>::writeQueued() {
    frameOut_.clear();
    if (!user_->fillFrame(frameOut_)) {
        return SocketEvent::NothingToWrite;
    }
    ws_.async_write(asio::buffer(frameOut_),
                    [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                        self->onWrite(error);
                    });
    return SocketEvent::WriteStarted;
}

template <class NextLayer>
SocketEvent PageSocket<NextLayer>::drainQueued() {
    const auto written = writeQueued();
    if (written == SocketEvent::NothingToWrite && !user_->owesAnswers()) {
        return SocketEvent::Drained;
    }
    return written;
}

template <class NextLayer>
SocketEvent PageSocket<NextLayer>::keepOwnOnly() {
    // The page's own messages still go, then the close ("drained"); the stop's last bound
    // tears down a socket that takes too long.
    return user_->dropAllButOwn() ? SocketEvent::OutgoingReady : SocketEvent::Drained;
}

template <class NextLayer>
void PageSocket<NextLayer>::onWrite(beast::error_code error) {
    if (error) {
        logConnectionEnd("The front-end connection of " + peer_, "writing", error);
        step(SocketEvent::WriteFailed);
        return;
    }
    // A socket torn down meanwhile kept nothing for this write.
    if (phase_ != SocketPhase::Closed) {
        user_->frameWritten();
    }
    step(SocketEvent::WriteDone);
}

template <class NextLayer>
void PageSocket<NextLayer>::end(SocketEvent reason) {
    assertOnIoThread(io_);
    step(reason);
}

template <class NextLayer>
void PageSocket<NextLayer>::goAway() {
    assertOnIoThread(io_);
    step(SocketEvent::ServerStops);
}

template <class NextLayer>
void PageSocket<NextLayer>::graceOver() {
    assertOnIoThread(io_);
    step(SocketEvent::GraceOver);
}

template <class NextLayer>
void PageSocket<NextLayer>::abort() {
    assertOnIoThread(io_);
    step(SocketEvent::Aborted);
}

template <class NextLayer>
void PageSocket<NextLayer>::sendClose(websocket::close_code code, const char* reason) {
    // The table sends a close only with no frame in flight.
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = this->shared_from_this()](beast::error_code) {
                        self->step(SocketEvent::CloseDone);
                    });
}

template <class NextLayer>
void PageSocket<NextLayer>::tearDown() {
    // The frame being written stays: an aborted write may still refer to it.
    auto& stream = beast::get_lowest_layer(ws_);
    if (stream.socket().is_open()) {
        stream.close();
    }
    owner_->connectionClosed(this);
    awaitingUser_.reset();
}

template class PageSocket<CheckedStream<PlainStream>>;
template class PageSocket<CheckedStream<TlsStream>>;

}  // namespace orlix::bridge
