#pragma once

// One page's WebSocket: the upgrade, then text frames read one at a time and handed to its
// user (the Bayeux layer's side of the socket), and what the user has waiting written as one
// frame behind at most one outstanding write. Its whole state, its writes included, is one
// phase (SocketPhase) moved only by the phase table, so that every event is handled the same
// way wherever it comes from.
//
// A frame larger than `maxFrameBytes` closes the socket with 1009; its rest is read and
// dropped by the close handshake. The stream below the WebSocket is a parameter, so that
// another kind of stream (TLS) is one more instantiation, not a copy.
//
// Runs on the server's io_context thread; owned through shared_from_this by its pending
// operations, and listed (weakly) by its owner.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bridge/transport/FrameSocket.hpp"
#include "bridge/transport/GuardedTimer.hpp"

namespace orlix::bridge {

template <class NextLayer>
class PageSocket final : public FrameSocket,
                         public std::enable_shared_from_this<PageSocket<NextLayer>> {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    PageSocket(NextLayer stream, boost::asio::io_context& io,
               std::shared_ptr<ConnectionOwner> owner, std::size_t maxFrameBytes, std::string peer);
    ~PageSocket() override;

    // Completes the WebSocket upgrade of `request`, then reads frames for `user`.
    void run(Request request, std::shared_ptr<SocketUser> user);

    void readMore() override;
    void outgoingReady() override;
    void end(SocketEvent reason) override;
    void abort() override;
    void goAway() override;
    void graceOver() override;

  private:
    // Moves the phase by the table and carries out what it says, then takes the event that
    // the action ended in, until one ends in none. A user's call during an action (a reply
    // that overflows the queue aborts the socket) steps at once, and the action's own event
    // then meets the phase it left.
    void step(SocketEvent event);
    std::optional<SocketEvent> perform(SocketAction action);

    void onAccept(boost::beast::error_code error);
    void doRead();
    void onRead(boost::beast::error_code error);
    void postWrite();
    // Fills a frame and starts its write: WriteStarted, or NothingToWrite when nothing waits.
    SocketEvent writeQueued();
    // The same while draining: Drained when nothing waits and no answer is owed.
    SocketEvent drainQueued();
    // OutgoingReady while the page's own still wait after the stop's grace, else Drained.
    SocketEvent keepOwnOnly();
    void onWrite(boost::beast::error_code error);
    void sendClose(boost::beast::websocket::close_code code, const char* reason);
    void tearDown();

    boost::beast::websocket::stream<NextLayer> ws_;
    boost::beast::flat_buffer buffer_;
    boost::asio::io_context& io_;
    const std::shared_ptr<ConnectionOwner> owner_;
    const std::size_t maxFrameBytes_;
    const std::string peer_;  // for the log
    std::shared_ptr<SocketUser> user_;

    SocketPhase phase_ = SocketPhase::Upgrading;
    std::string frameOut_;  // the frame being written
    // Set from a frame handed up until readMore() (or the end): what holds the socket while
    // the user handles, or holds back, a frame. Ownership only; the phase decides.
    std::shared_ptr<PageSocket> awaitingUser_;
    GuardedTimer firstFrameDeadline_;  // closes a socket whose page says nothing
};

}  // namespace orlix::bridge
