#pragma once

// One browser's WebSocket connection, speaking Bayeux 1.0 (connection type "websocket").
//
// A connection carries at most one Bayeux client at a time: a handshake with the right token
// makes one (and replaces an earlier one), /meta/disconnect or a dropped connection ends it.
// Replies are sent as their messages are handled; a subscribe is answered once the bus
// subscription is live, a publish once the bus has delivered it. A /meta/connect is held for
// the advice timeout; a connection that goes maxInterval without a pending connect is dropped.
//
// Outgoing frames wait in a bounded queue behind one outstanding write; a connection whose
// queue overflows is closed and logged, so that it never holds back the bus or other browsers.
//
// Runs on the server's io_context thread; owned through shared_from_this by its pending
// operations.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bridge/BusBridge.hpp"
#include "bridge/CheckedStream.hpp"
#include "bridge/ServerContext.hpp"

namespace orlix::bridge {

class BayeuxSession : public Connection,
                      public BusSubscriber,
                      public std::enable_shared_from_this<BayeuxSession> {
  public:
    BayeuxSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);
    ~BayeuxSession() override;

    // Completes the WebSocket upgrade of `request`, then reads messages.
    void run(boost::beast::http::request<boost::beast::http::string_body> request);

    void abort() override;
    void deliver(const Frame& frame) override;

  private:
    using Json = nlohmann::json;

    void onAccept(boost::beast::error_code error);
    void doRead();
    void onRead(boost::beast::error_code error);
    void handleFrame(const std::string& text);
    void handleMessage(const Json& message);
    void handleHandshake(const Json& message, Json reply);
    void handleConnect(const Json& message, Json reply);
    void handleSubscribe(const Json& message, Json reply);
    void handleUnsubscribe(const Json& message, Json reply);
    void handleDisconnect(Json reply);
    void handlePublish(const Json& message, const std::string& channel, Json reply);

    bool isOwnClient(const Json& message) const;
    Json unknownClient(Json reply) const;
    Json advice() const;
    void reply(Json message);
    void enqueue(Frame frame);
    void doWrite();
    void onWrite(boost::beast::error_code error);

    void armIdleTimer();
    void answerHeldConnect();
    // Ends the Bayeux client (if any): its subscriptions and held connect go.
    void endClient();
    // A close handshake when nothing is being written, else abort().
    void closeGracefully(boost::beast::websocket::close_code code, const char* reason);
    void finish();

    boost::beast::websocket::stream<CheckedStream> ws_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<ServerContext> context_;
    std::string remote_;  // for the log

    std::deque<Frame> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool finished_ = false;

    std::string clientId_;  // empty: no Bayeux client
    std::set<std::string> subscriptions_;
    std::optional<Json> heldConnect_;  // the reply of the connect being held

    boost::asio::steady_timer idleTimer_;
    boost::asio::steady_timer connectTimer_;
    // Bumped whenever a timer is re-armed or cancelled, so a wait that already completed is
    // recognised as stale.
    std::uint64_t idleGeneration_ = 0;
    std::uint64_t connectGeneration_ = 0;
};

}  // namespace orlix::bridge
