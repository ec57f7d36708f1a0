#pragma once

// One browser's WebSocket connection, speaking Bayeux 1.0 (connection type "websocket").
//
// The socket reads frames and writes what waits for it; the page itself — its subscriptions,
// queue and limits — is a PageSession, which outlives the socket. A handshake with the right
// token makes a client on this socket (ending one it had); a /meta/connect that names a
// client of this server whose socket dropped takes that client over. A message for any other
// client is answered "402::Unknown client" with the advice to handshake.
//
// A frame is checked as JSON once; its messages are read as spans of its text. Handling a
// frame's messages pauses (and so does reading) while the page's queue is above half its
// bound or it has the most requests in flight, and goes on as they drain.
//
// Writes: everything queued goes out in one frame (a Bayeux batch) behind at most one
// outstanding write, so that a publish's acknowledgement and its reply, or a batch of
// replies, share a frame when they are ready together.
//
// A socket without a client is closed after maxInterval.
//
// Runs on the server's io_context thread; owned through shared_from_this by its pending
// operations.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/ServerContext.hpp"
#include "bridge/bayeux/PageSession.hpp"
#include "bridge/transport/CheckedStream.hpp"
#include "bridge/transport/GuardedTimer.hpp"

namespace orlix::bridge {

class PageSocket : public Connection, public std::enable_shared_from_this<PageSocket> {
  public:
    // `earlyBytes`: what the page sent behind its upgrade request and was read with it.
    PageSocket(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
               std::string earlyBytes = {});
    ~PageSocket() override;

    // Completes the WebSocket upgrade of `request`, then reads messages.
    void run(boost::beast::http::request<boost::beast::http::string_body> request);

    void abort() override;
    void goAway() override;

    // From the attached client: something waits to be written, or its backlog may have
    // cleared.
    void wake();
    // The client now writes through another socket; this one is stale and closes.
    void clientMoved(const PageSession* client);
    // The client ended; `rest` is what it still had queued. The socket closes when `close`,
    // else it stays open for another handshake.
    void clientEnded(std::deque<PageSession::Outgoing> rest, bool close);

  private:
    using Outgoing = PageSession::Outgoing;

    void onAccept(boost::beast::error_code error);
    void doRead();
    void onRead(boost::beast::error_code error);
    void handleFrame();
    void handleMessages();
    void handleMessage(std::string_view text);
    void handleHandshake(const BayeuxMessage& message);
    // Takes over the client a /meta/connect names; false when there is none to take.
    bool resume(const BayeuxMessage& message);
    bool isOwnClient(const BayeuxMessage& message) const;
    bool backlogged() const;

    void reply(std::string text);
    void scheduleWrite();
    void doWrite();
    void onWrite(boost::beast::error_code error);

    void armIdleTimer();
    void cancelIdleTimer();
    // A close handshake when nothing is being written, else abort().
    void closeGracefully(boost::beast::websocket::close_code code, const char* reason);
    // Ends the connection after `what` failed; ordinary ends are logged at debug level.
    void fail(boost::beast::error_code error, const char* what);
    void finish();

    boost::beast::websocket::stream<CheckedStream> ws_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<ServerContext> context_;
    std::string remote_;  // for the log

    std::shared_ptr<PageSession> client_;  // null: no Bayeux client on this socket

    // The frame being handled: its text and its messages' spans, handled from `nextMessage_`.
    std::string frame_;
    std::vector<std::string_view> messages_;
    std::size_t nextMessage_ = 0;
    bool paused_ = false;
    bool resumeScheduled_ = false;

    std::deque<Outgoing> own_;  // replies while no client is attached
    std::size_t ownBytes_ = 0;
    std::vector<Outgoing> writing_;
    std::string frameOut_;  // the frame being written
    std::weak_ptr<PageSession> writingFor_;
    bool writeScheduled_ = false;
    bool writeInProgress_ = false;
    bool closeAfterWrite_ = false;
    bool upgraded_ = false;  // the WebSocket upgrade completed
    bool closing_ = false;
    bool finished_ = false;

    GuardedTimer idleTimer_;  // closes a socket that has no page's session
    boost::asio::steady_timer retryTimer_;
};

}  // namespace orlix::bridge
