#pragma once

// The Bayeux side of one page's socket: a WebSocket, or a long-polling link (whose frames are
// the bodies of its requests). It reads the socket's frames as Bayeux messages, keeps the
// page's session attached to the socket, and fills the socket's frames (a link's answers) from
// one outgoing queue.
//
// A handshake with the right token makes a session on this socket (ending one it had): the full
// token a full page's, a live view grant's token (GrantCheck) a view page's (PageScope), which
// the reply's ext.dashboard.scope describes. A view grant's token that was revoked or has expired
// is refused with the reason ("403::revoked", "403::expired") and the advice not to retry, and
// counts as a wrong token. The
// session's clientId (ClientId.hpp: 128 random bits, never logged) is then what makes a message
// the page's: a /meta/connect (on long-polling: any message, as each request is a socket of its
// own) that names a session of this server which no socket holds takes that session up, with or
// without the token (a wrong one is refused); a session that a live socket holds is never taken
// from it. A message for any other session, and a takeover refused, is answered "402::Unknown
// client" with the advice to handshake. A socket without a session is closed after maxInterval.
//
// Guessing: every wrong or missing token is counted for the connection and for its client
// address and logged through the server's refusal log (a burst costs a line per interval).
// The connection's second refusal is answered only after a wait, each later one after twice
// as long, and nothing is read meanwhile; its last allowed one (or its first, once its address
// is past its budget) is answered and the socket then closed with 1008. Once the address is
// past its budget, each message of a connection without a session (that names none) waits
// for the address's turn (GuessPacer) before it is handled, so that guesses over many
// connections come no faster than one per interval.
//
// A frame is checked as JSON once; its messages are read as spans of its text. Handling a
// frame's messages pauses (and so does reading) while the page's queue is above half its
// bound or it has the most requests in flight, and goes on as they drain.
//
// Writing: the queue holds the replies to messages of no session and, when the socket asks,
// what the session has waiting; the front of the queue is the frame being written (one Bayeux
// batch), so that a publish's acknowledgement and its reply, or a batch of replies, share a
// frame when they are ready together.
//
// Runs on the server's io_context thread; held by its socket, and by the session it serves
// only weakly.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bayeux/BayeuxMessage.hpp"
#include "bridge/bayeux/ConnectionType.hpp"
#include "bridge/bayeux/Outgoing.hpp"
#include "bridge/bayeux/OutgoingQueue.hpp"
#include "bridge/bayeux/PageHost.hpp"
#include "bridge/bayeux/PageOutlet.hpp"
#include "bridge/bayeux/PageSession.hpp"
#include "bridge/transport/FrameSocket.hpp"
#include "bridge/transport/GuardedTimer.hpp"
#include "bridge/transport/PollAnswer.hpp"
#include "bridge/transport/PollingSocket.hpp"
#include "bridge/transport/TokenBackoff.hpp"

namespace orlix::bridge {

class PageSession;

// A handshake's refusal for a token that is no page's.
inline constexpr std::string_view kWrongToken = "403::Handshake denied";

class PageConnection final : public PollUser,
                             public PageOutlet,
                             public std::enable_shared_from_this<PageConnection> {
  public:
    // `clientAddress`: what token refusals are counted by across connections.
    PageConnection(std::shared_ptr<const PageEnvironment> environment,
                   std::shared_ptr<PageHost> host, std::string peer, std::string clientAddress,
                   ConnectionType type = ConnectionType::WebSocket);
    ~PageConnection() override;

    // The socket this connection serves; it holds the connection.
    void serve(const std::shared_ptr<FrameSocket>& socket) { socket_ = socket; }

    void socketOpened() override;
    void frameArrived(std::string frame) override;
    bool fillFrame(std::string& frame) override;
    void frameWritten() override;
    void socketEnding(bool orderly) override;
    bool fillResponse(std::string& batch, ResponseLane lane) override;
    void repliesWaitForAConnect() override;
    bool dropAllButOwn() override;
    bool owesAnswers() const override;

    void outgoingReady() override;
    void sessionEnded(OutgoingQueue rest, bool closeSocket) override;
    void sessionEndedWithLastWord(OutgoingQueue rest) override;

  private:
    void handleMessages();
    void handleMessage(std::string_view text);
    void handleHandshake(const BayeuxMessage& message);
    // Takes over the session a /meta/connect (on long-polling: any message) names; false when
    // it may not, and the refusal
    // is answered.
    bool resume(const BayeuxMessage& message);
    // What a token makes of a page: a scope, or the handshake's refusal.
    struct TokenScope {
        std::optional<PageScope> scope;
        std::string_view refusal = kWrongToken;
        nlohmann::json described;  // the scope as the handshake reply tells it
    };
    // Whether `ext` carries the server's token (compared in constant time).
    bool carriesToken(const nlohmann::json& ext) const;
    // The scope of the token `ext` carries: the full token's, a live view grant's, or none.
    TokenScope scopeOf(const nlohmann::json& ext) const;
    // Whether `ext` carries the full token or a live view grant's.
    bool carriesLiveToken(const nlohmann::json& ext) const {
        return scopeOf(ext).scope.has_value();
    }
    // Long-polling: false when the message's ext carries a wrong token, and the refusal is
    // answered.
    bool checkRequestToken(const BayeuxMessage& message);
    // What each message that waits (this queue, then the session's) is to a long-polling link.
    std::vector<PollRole> pollRolesWaiting() const;
    // Answers a wrong or missing token with `answer`, at once, after the back-off, or before
    // the socket closes (see above); `line` is the refusal as the log tells it.
    void refuseToken(std::string answer, std::string line,
                     Outgoing::Kind kind = Outgoing::Kind::Reply);
    // The socket closes once the last refusal's answer (or the last word) is written.
    void closeOnceWritten();
    // Whether the next message, `text`, may be handled now: without a session, and naming none,
    // it may compare a token, which past the address's budget waits for its turn (GuessPacer;
    // handling goes on then), or closes the socket unanswered when too many wait already.
    bool tokenTurnTaken(std::string_view text);
    bool isOwnSession(const BayeuxMessage& message) const;
    bool backlogged() const;
    // Resumes handling the frame's messages once the backlog has cleared.
    void resumeIfDrained();

    void reply(std::string text, Outgoing::Kind kind = Outgoing::Kind::Reply);
    void armIdleTimer();

    const std::shared_ptr<const PageEnvironment> environment_;
    const std::shared_ptr<PageHost> host_;
    const std::string peer_;  // for the log
    const std::string clientAddress_;
    const ConnectionType type_;
    std::weak_ptr<FrameSocket> socket_;
    std::shared_ptr<PageSession> session_;  // null: no page's session on this socket
    bool ending_ = false;
    TokenBackoff tokenBackoff_;
    std::optional<std::string> heldRefusal_;  // an answer waiting out its back-off
    Outgoing::Kind heldRefusalKind_ = Outgoing::Kind::Reply;
    // Refused too often, or the session ended with a last word: closes once that is written.
    bool closingOnceWritten_ = false;
    bool awaitingTurn_ = false;  // the next message waits for its address's turn
    bool turnGiven_ = false;     // the turn came: the next message is handled

    // The frame being handled: its text and its messages' spans, handled from `nextMessage_`.
    std::string frame_;
    std::vector<std::string_view> messages_;
    std::size_t nextMessage_ = 0;
    bool paused_ = false;
    bool resumeScheduled_ = false;

    // What waits for the socket besides the session's (replies to messages of no session, what
    // an ended session left); its first `inFlight_` messages are the frame being written.
    OutgoingQueue queue_;
    std::size_t inFlight_ = 0;
    std::weak_ptr<PageSession> writingFor_;

    GuardedTimer idleTimer_;     // closes the socket while it has no session
    GuardedTimer recheckTimer_;  // looks again at a backlog of requests that get no answer
    GuardedTimer refusalTimer_;  // ends a refusal's back-off
};

}  // namespace orlix::bridge
