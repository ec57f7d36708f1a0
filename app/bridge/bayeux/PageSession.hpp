#pragma once

// One page: a Bayeux client (its clientId) with its subscriptions, its send queue, its
// requests waiting for replies and its limits. It lives while its session does, attached to
// a socket (through its PageConnection) or not: a page whose socket drops keeps its subscriptions
// and queues what reaches it until it reconnects with its clientId.
//
// One clock ends it: the session expires maxInterval after the later of its last
// /meta/connect reply written (or the handshake reply) and its socket dropping; a connect
// being held keeps it alive.
//
// Long-polling: a page on it gets messages only in answers to its requests, so a held connect
// is answered as soon as a message reaches the page (or its hold ends), and a connect that
// finds something queued is answered at once. At an orderly stop a held connect is
// answered at once, telling the page to handshake again.
//
// Acknowledgements: a client that asks for them in its handshake ("ext": {"ack": true}) gets
// its messages only with /meta/connect replies, each reply numbered as a batch in ext.ack;
// a batch stays queued until a later connect names it (or a later one) as received, so that
// the messages of a batch lost with a socket are sent again, in order, and none twice.
//
// Bounds: what waits for the page (queued, being written, unacknowledged) is bounded in
// bytes; a message that alone is past the bound is replaced by what the request gate puts in
// its place (an error reply for a reply), when it puts anything; past the bound the session
// ends (the page is told to handshake again) and, if a
// socket is attached, the socket is closed. Its socket stops reading from it while more than
// half the bound waits, or while it has the most requests in flight (requests that may still
// get their reply soon, or messages awaiting the bus), so that a page's own burst slows it
// rather than cutting it off, and requests that nobody answers slow it only for a moment.
//
// Scope: a page of a view grant (PageScope) subscribes and publishes only as its ViewScope
// allows; a refused request is answered here with its error reply, to this page only, and never
// reaches the bus. The host's questions never reach it (BusBridge), and a reply to its layout
// list is cut to its layouts. When its grant is revoked or expires (endForGrant), its held
// connect (or its next one) is answered with the reason and the advice not to come back, and the
// session ends.
//
// Runs on the server's io_context thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/bayeux/BayeuxMessage.hpp"
#include "bridge/bayeux/BusBridge.hpp"
#include "bridge/bayeux/ConnectionType.hpp"
#include "bridge/bayeux/Outgoing.hpp"
#include "bridge/bayeux/OutgoingQueue.hpp"
#include "bridge/bayeux/PageHost.hpp"
#include "bridge/bayeux/TimeSync.hpp"
#include "bridge/dashboard/ViewScope.hpp"
#include "bridge/transport/GuardedTimer.hpp"

namespace orlix::bridge {

class PageOutlet;

// What a page may do, and by which grant: the full token's pages have no grant.
struct PageScope {
    ViewScope rules = ViewScope::full();
    std::string grant;  // the view grant's id
    std::string label;  // the view grant's label, if it has one
};

class PageSession : public std::enable_shared_from_this<PageSession> {
  public:
    using Outgoing = ::orlix::bridge::Outgoing;

    PageSession(std::string id, std::shared_ptr<const PageEnvironment> environment,
                std::shared_ptr<PageHost> host, bool acknowledged, PageScope scope = {});
    ~PageSession();
    PageSession(const PageSession&) = delete;
    PageSession& operator=(const PageSession&) = delete;

    const std::string& id() const { return id_; }
    // How the log names this page (see ClientTag.hpp).
    const std::string& tag() const { return tag_; }
    const PageScope& scope() const { return scope_; }

    // The socket side that writes for this page from now on, over `type`; detach() when that
    // socket drops. Only a session without one is attached again (attached()).
    void attach(const std::shared_ptr<PageOutlet>& outlet, ConnectionType type);
    bool attached() const { return !outlet_.expired(); }
    // The connection type it was last attached over.
    ConnectionType connectionType() const { return connectionType_; }
    bool holdsConnect() const { return heldConnect_.has_value(); }
    // What waits for the page, in bytes: queued, being written and not yet acknowledged.
    std::size_t waitingBytes() const;
    void detach(const PageOutlet* outlet);

    // The socket's side of writing: whole messages from the front of what waits move to the
    // end of `into` until at least `budget` bytes have moved or none is left; with
    // acknowledgements a batch is never split (a page that got part of one would get that part
    // again after a blip).
    bool hasOutgoing() const { return !outbox_.empty(); }
    const OutgoingQueue& outgoing() const { return outbox_; }
    void takeOutgoing(OutgoingQueue& into, std::size_t budget);
    // The messages of what waits at `positions` (ascending), in order (a long-polling link
    // takes what its answer carries).
    void takeOutgoing(OutgoingQueue& into, const std::vector<std::size_t>& positions);
    // Whether messages of the page wait for the bus (each will queue its reply).
    bool awaitsBus() const { return awaitingBus_ > 0; }
    // Answers the connect being held, if any (a long-polling link whose replies have no other
    // request to go in asks for it).
    void answerHeldConnect();
    // The items from `first` to `last` were written (or handed to a response).
    void written(OutgoingQueue::Items::const_iterator first,
                 OutgoingQueue::Items::const_iterator last);
    // Whether the socket should stop handling this page's messages for now.
    bool backlogged();

    void queue(std::string text, Outgoing::Kind kind = Outgoing::Kind::Reply);

    // `mayNotWait`: its client holds as many connects as it may, so it is answered at once
    // with the advice to poll (HeldConnects).
    void handleConnect(const BayeuxMessage& message, bool mayNotWait = false);
    void handleSubscribe(const BayeuxMessage& message);
    void handleUnsubscribe(const BayeuxMessage& message);
    void handlePublish(const BayeuxMessage& message);
    void handleDisconnect(const BayeuxMessage& message);

    // A publication for the page; `own`: its reply or its operation's result
    // (PublicationRouter::Recipients).
    void deliver(const MessageText& message, bool own);

    // The page's view grant has ended: `error` ("403::revoked", "403::expired") answers its
    // held connect, or the next one, and the session ends then. A page without a socket ends
    // at once (it finds its session gone when it comes back).
    void endForGrant(std::string error);

    // Ends the session: subscriptions, held connect and queue go; it leaves the server's
    // list, and an attached socket is told (and closed when `closeSocket`), with what was
    // still queued.
    void end(bool closeSocket);
    // Ends the session for the socket side it is attached to, which asked: tells nobody and
    // hands back what was still queued.
    OutgoingQueue release();
    // The server stops: ends the session as end(false) does, with what is still unsent put in
    // the order it goes out in: the page's own messages (replies, its operations' results)
    // first, then the rest, each in its order, as far as a small allowance goes (broad events
    // delivered once the stop was asked count against it too). With acknowledgements no
    // message leaves its batch, and what no batch holds yet follows the last one unnumbered,
    // as no batch of this session will be sent again.
    void endForStop();

  private:
    // What the bus said of a subscription or a publication, as the page's reply.
    void answerSubscribe(const std::string& channel, std::string head, const std::string& members,
                         const std::string& error);
    void answerPublish(std::string head, const std::string& error);
    // One message the bus owed an answer has its reply queued.
    void busAnswered();
    // Answers the held connect now, or in a moment if more of the page's replies are coming.
    void answerHeldConnectSoon();

    std::string clientMember() const;
    // A request its scope refuses: answered here with its error reply (or, with no messageId
    // to reply to, by refusing the publication), counted, and never put on the bus.
    void refuseByScope(std::string head, std::string_view data, const std::string& reason);
    // Notes a view page's layout list request, whose reply is cut to its layouts.
    void noteLayoutListing(std::string_view data);
    // The reply `frame` as this page may see it (its layout list cut to its layouts).
    MessageText scoped(const MessageText& frame);
    // Answers the held connect with the grant's end and ends the session.
    void answerGrantEnded();
    // The channel a subscribe or unsubscribe names; when it names none, the refusal is queued.
    std::optional<std::string> namedChannel(const BayeuxMessage& message);
    // Ends the session; returns what was still queued.
    OutgoingQueue finish();
    // Forgets what belonged to the socket that has gone: its held connect and replies.
    void detachState();
    void push(Outgoing item);
    void wakeSocket();
    // At the stop, a long-polling page's held connect: it is to handshake again.
    void answerHeldConnectAtStop();
    void takeAcknowledgement(const nlohmann::json& ext);
    void armExpiry();
    void cancelExpiry();
    void overflowed();
    void putOwnFirst();
    // The stop's allowance for broad events: whether `bytes` more fit.
    bool takeStopAllowance(std::size_t bytes);
    void dropBroadPastAllowance();

    const std::string id_;
    const std::string tag_;
    const std::shared_ptr<const PageEnvironment> environment_;
    const std::shared_ptr<PageHost> host_;
    const bool acknowledged_;
    const PageScope scope_;
    std::weak_ptr<PageOutlet> outlet_;
    ConnectionType connectionType_ = ConnectionType::WebSocket;
    bool ended_ = false;

    // What waits to be handed to the socket; what the socket holds of it, being written.
    OutgoingQueue outbox_;
    std::size_t writingBytes_ = 0;
    // With acknowledgements: every delivery until the page confirms its batch. Its first
    // `sentUnacknowledged_` went in the latest batch, `batch_`; the rest in none yet.
    OutgoingQueue unacknowledged_;
    std::size_t sentUnacknowledged_ = 0;
    std::uint64_t batch_ = 0;
    std::size_t stopBroadBytes_ = 0;  // broad events delivered since the stop was asked

    std::set<std::string> subscriptions_;
    std::size_t subscribing_ = 0;
    // Publications and subscriptions the bus has not yet confirmed: each will queue a reply.
    std::size_t awaitingBus_ = 0;
    bool endsOnceAnswered_ = false;           // the stop came while the bus still owed answers
    std::optional<std::string> heldConnect_;  // the reply head of the connect being held
    std::optional<TimeSync> heldTimeSync_;    // what that connect asked of the host's clock
    bool connectPolls_ = false;               // that connect gets the advice to poll

    // A view page's layout list requests still to be answered, by messageId (a few at most).
    std::deque<std::uint64_t> layoutListings_;
    // Set once the page's grant has ended: what its held or next connect is answered with.
    std::optional<std::string> grantEnded_;

    GuardedTimer connectTimer_;  // answers the held connect
    GuardedTimer expiryTimer_;   // ends the session when the page does not come back
    GuardedTimer gatherTimer_;   // lets the held connect carry the rest of a batch's replies
    bool gathering_ = false;
};

}  // namespace orlix::bridge
