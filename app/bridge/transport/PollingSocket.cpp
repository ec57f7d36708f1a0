#include "bridge/transport/PollingSocket.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "bridge/transport/IoThread.hpp"
#include "bridge/transport/PhaseTable.hpp"

namespace orlix::bridge {

PollingSocket::PollingSocket(boost::asio::io_context& io, std::shared_ptr<PollUser> user,
                             std::shared_ptr<HeldConnects> heldConnects, std::string clientAddress)
    : io_(io)
    , user_(std::move(user))
    , heldConnects_(std::move(heldConnects))
    , clientAddress_(std::move(clientAddress)) {}

void PollingSocket::open() {
    assertOnIoThread(io_);
    user_->socketOpened();
}

void PollingSocket::arrive(const std::shared_ptr<PollResponder>& responder, std::string body,
                           bool holdsConnect, std::size_t messages) {
    assertOnIoThread(io_);
    if (ended()) {
        responder->respond("[]", true);
        return;
    }
    responder->waitFor(shared_from_this());
    Exchange exchange;
    exchange.responder = responder;
    exchange.body = std::move(body);
    exchange.holdsConnect = holdsConnect;
    exchange.messages = std::max<std::size_t>(messages, 1);
    if (holdsConnect && heldConnects_) {
        exchange.mayNotWait = heldConnects_->full(clientAddress_);
        if (!exchange.mayNotWait) {
            exchange.hold = heldConnects_->hold(clientAddress_);
        }
    }
    exchanges_.push_back(std::move(exchange));
    handNext();
}

void PollingSocket::dropped(const PollResponder* responder) {
    assertOnIoThread(io_);
    const auto it =
        std::find_if(exchanges_.begin(), exchanges_.end(),
                     [responder](const Exchange& e) { return e.responder.get() == responder; });
    if (it == exchanges_.end()) {
        return;
    }
    const bool brokeConnect = it->holdsConnect && it->handed;
    exchanges_.erase(it);
    if (inHand_ == responder) {
        inHand_ = nullptr;
    }
    if (brokeConnect) {
        // The page's connect can no longer be answered: as a socket that broke.
        step(PollingEvent::ConnectDropped);
        return;
    }
    handNext();
}

std::vector<const PollResponder*> PollingSocket::openRequests() const {
    std::vector<const PollResponder*> open;
    open.reserve(exchanges_.size());
    for (const auto& exchange : exchanges_) {
        open.push_back(exchange.responder.get());
    }
    return open;
}

void PollingSocket::readMore() {
    assertOnIoThread(io_);
    for (auto& exchange : exchanges_) {
        if (exchange.responder.get() == inHand_) {
            exchange.handled = true;
        }
    }
    inHand_ = nullptr;
    handNext();
    outgoingReady();
}

bool PollingSocket::connectMayNotWait() const {
    const auto inHand =
        std::find_if(exchanges_.begin(), exchanges_.end(),
                     [this](const Exchange& e) { return e.responder.get() == inHand_; });
    return inHand_ != nullptr && inHand != exchanges_.end() && inHand->mayNotWait;
}

void PollingSocket::handNext() {
    if (ended() || inHand_ != nullptr) {
        return;
    }
    const auto next = std::find_if(exchanges_.begin(), exchanges_.end(),
                                   [](const Exchange& e) { return !e.handed; });
    if (next == exchanges_.end()) {
        return;
    }
    next->handed = true;
    inHand_ = next->responder.get();
    // Posted: arrive() may run inside the user's own calls.
    boost::asio::post(io_,
                      [self = shared_from_this(), frame = std::exchange(next->body, {})]() mutable {
                          if (!self->ended()) {
                              self->user_->frameArrived(std::move(frame));
                          }
                      });
}

void PollingSocket::outgoingReady() {
    assertOnIoThread(io_);
    step(PollingEvent::OutgoingReady);
}

void PollingSocket::postFlush() {
    // Posted, so that what becomes ready in this turn shares the answer.
    boost::asio::post(io_, [self = shared_from_this()] { self->step(PollingEvent::FlushTurn); });
}

void PollingSocket::flush() {
    while (!ended() && answerOne()) {
    }
    const bool repliesHaveARequest = std::any_of(exchanges_.begin(), exchanges_.end(),
                                                 [](const Exchange& e) { return !e.holdsConnect; });
    if (!ended() && !repliesHaveARequest && !exchanges_.empty()) {
        user_->repliesWaitForAConnect();
    }
}

bool PollingSocket::answerOne() {
    const bool othersOpen = std::any_of(exchanges_.begin(), exchanges_.end(),
                                        [](const Exchange& e) { return !e.holdsConnect; });
    // The requests without a connect first: a connect may wait, they may not.
    for (const bool connects : {false, true}) {
        for (auto it = exchanges_.begin(); it != exchanges_.end(); ++it) {
            if (!it->handed || it->holdsConnect != connects) {
                continue;
            }
            std::string batch;
            const ResponseLane lane{it->holdsConnect, it->handled, it->messages,
                                    !connects || !othersOpen};
            if (!user_->fillResponse(batch, lane)) {
                continue;
            }
            auto responder = std::move(it->responder);
            if (inHand_ == responder.get()) {
                inHand_ = nullptr;  // the rest of its frame is answered in later requests
            }
            exchanges_.erase(it);
            responder->respond('[' + batch + ']', false);
            return true;
        }
    }
    return false;
}

void PollingSocket::end(SocketEvent reason) {
    assertOnIoThread(io_);
    step(reason == SocketEvent::Refused       ? PollingEvent::Refused
         : reason == SocketEvent::IdleTimeout ? PollingEvent::IdleTimeout
                                              : PollingEvent::SessionEnded);
}

void PollingSocket::abort() {
    assertOnIoThread(io_);
    step(PollingEvent::Aborted);
}

void PollingSocket::graceOver() {
    assertOnIoThread(io_);
    step(PollingEvent::GraceOver);
}

void PollingSocket::step(PollingEvent event) {
    assertOnIoThread(io_);
    phases::step(phase_, event, [this](const PollingTransition& transition) {
        if (transition.end != SocketEnd::None) {
            user_->socketEnding(transition.end == SocketEnd::Orderly);
        }
        return perform(transition.action);
    });
}

std::optional<PollingEvent> PollingSocket::perform(PollingAction action) {
    switch (action) {
        case PollingAction::None:
            break;
        case PollingAction::PostFlush:
            postFlush();
            break;
        case PollingAction::Flush:
            flush();
            break;
        case PollingAction::KeepOwnOnly:
            user_->dropAllButOwn();
            return PollingEvent::OwnKept;
        case PollingAction::AnswerAll:
            answerAll(true);
            break;
        case PollingAction::CloseAll:
            answerAll(false);
            break;
    }
    return std::nullopt;
}

void PollingSocket::answerAll(bool withWhatWaits) {
    auto open = std::exchange(exchanges_, {});
    inHand_ = nullptr;
    for (auto& exchange : open) {
        std::string batch;
        if (withWhatWaits) {
            user_->fillResponse(batch, ResponseLane{});
        }
        exchange.responder->respond('[' + batch + ']', true);
    }
}

}  // namespace orlix::bridge
