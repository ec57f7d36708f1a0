#pragma once

// A page's long-polling link, made of the HTTP requests it POSTs, as the layer above sees a
// socket (FrameSocket): each request's body is one frame, handed up one at a time in the
// order the requests arrived, and each request is answered with one batch of what waits.
//
// Which batch a request gets: one holding a /meta/connect gets the page's messages up to and
// including the next connect answer, so that connects and their answers pair up in order (and
// deliveries keep theirs); once its frame is handled and no connect is held for it, what waits.
// Any other request gets replies only, as many as it sent (fewer once no more can come); while
// one is open the replies wait for it, else they go with the connect answer, which they then
// ask for. Every message yields one reply, so every request is answered.
//
// The link lives while one of its requests is open: between requests the page has no socket,
// as when a WebSocket drops, and its next request (with the token) takes its session up again.
// A request holding a connect whose connection closes first breaks the link, as a broken
// socket does; the others are answered with what waits and their connections closed.
//
// A request holding a connect counts for its client address while it is open (HeldConnects);
// one beyond the address's bound is to be answered at once, with the advice to poll.
//
// Its life is one phase (PollingPhase), moved only by that table, as a WebSocket's is.
//
// The io_context thread only. Held by the connections of its open requests.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/transport/FrameSocket.hpp"
#include "bridge/transport/HeldConnects.hpp"
#include "bridge/transport/PollResponder.hpp"
#include "bridge/transport/PollingPhase.hpp"

namespace orlix::bridge {

// What one request's answer may carry.
struct ResponseLane {
    bool connect = true;          // the request holds a /meta/connect
    bool handled = true;          // its messages have all been handled
    std::size_t maxMessages = 0;  // for the others: as many as it sent
    bool takeReplies = true;      // for a connect: no other request is open to carry replies
};

// The layer above a long-polling link: a socket's user that also fills answers by lane.
class PollUser : public SocketUser {
  public:
    // Moves what an answer of `lane` may carry into `batch` (messages joined by commas, without
    // the array's brackets) and counts it as written; false when nothing for it waits.
    virtual bool fillResponse(std::string& batch, ResponseLane lane) = 0;
    // Replies that wait have no request but a held connect to go in: it is answered.
    virtual void repliesWaitForAConnect() = 0;
};

class PollingSocket final : public FrameSocket, public std::enable_shared_from_this<PollingSocket> {
  public:
    // `heldConnects` (none: no bound) counts its connects for `clientAddress`.
    PollingSocket(boost::asio::io_context& io, std::shared_ptr<PollUser> user,
                  std::shared_ptr<HeldConnects> heldConnects = nullptr,
                  std::string clientAddress = {});

    // The link's first request is about to arrive: its user may start.
    void open();
    // A request arrived with `body` as its frame. `holdsConnect`: one of its messages is a
    // /meta/connect; `messages`: how many it has (at least 1).
    void arrive(const std::shared_ptr<PollResponder>& responder, std::string body,
                bool holdsConnect, std::size_t messages);
    // The connection of `responder` closed before its answer.
    void dropped(const PollResponder* responder);
    // The requests waiting for their answer, oldest first.
    std::vector<const PollResponder*> openRequests() const;

    void readMore() override;
    void outgoingReady() override;
    bool connectMayNotWait() const override;
    void end(SocketEvent reason) override;
    void abort() override;
    // The stop's grace is over: every open request is answered with what waits of the page's
    // own (the rest is dropped) and the link ends, as a WebSocket's close follows its frame.
    void graceOver() override;

  private:
    struct Exchange {
        std::shared_ptr<PollResponder> responder;
        std::string body;  // until handed up
        bool holdsConnect = false;
        std::size_t messages = 1;
        bool handed = false;
        bool handled = false;
        // Its connect counts for the client's address; or it may not wait (the address is full).
        HeldConnects::Hold hold;
        bool mayNotWait = false;
    };

    // Moves the phase by the table and carries out what it says, then the event the action
    // ended in, if any.
    void step(PollingEvent event);
    std::optional<PollingEvent> perform(PollingAction action);
    bool ended() const { return phase_ == PollingPhase::Ended; }

    void handNext();
    void postFlush();
    void flush();
    // Answers the first request that has something waiting for it; false when none has.
    bool answerOne();
    // Answers every open request with what waits (or nothing).
    void answerAll(bool withWhatWaits);

    boost::asio::io_context& io_;
    const std::shared_ptr<PollUser> user_;
    const std::shared_ptr<HeldConnects> heldConnects_;
    const std::string clientAddress_;
    std::deque<Exchange> exchanges_;         // open requests, oldest first
    const PollResponder* inHand_ = nullptr;  // whose frame the user handles
    PollingPhase phase_ = PollingPhase::Open;
};

}  // namespace orlix::bridge
