#pragma once

// A page's server as its connection and session see it (PageHost), without sockets or a
// listener: the sessions it stores, a page bound, an address budget and a stop the test sets,
// and a PageEnvironment around an io_context the test runs on its own thread. The bus bridge
// is real (the host's bus is running), with a router that names no page; the request gate is a
// fake whose answers the test sets. Header only: the bridge's unit tests share it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/BridgeMetrics.hpp"
#include "bridge/DashboardSessions.hpp"
#include "bridge/bayeux/BusBridge.hpp"
#include "bridge/bayeux/PageHost.hpp"
#include "bridge/bayeux/PageOutlet.hpp"
#include "bridge/bayeux/PageSession.hpp"
#include "bridge/bayeux/RequestGate.hpp"
#include "bridge/transport/AddressRefusals.hpp"
#include "bridge/transport/GuessPacer.hpp"
#include "bridge/transport/RefusalLog.hpp"
#include "connector/message_service/MessageService.hpp"

namespace orlix::testing {

// Requests the test says are waiting; a stand-in for a too-large message when the test gives one.
class FakeRequestGate final : public bridge::RequestGate {
  public:
    Admission admit(const bridge::PageSession*, std::string_view,
                    std::optional<std::string_view>) override {
        return {};
    }
    std::size_t waiting(const bridge::PageSession*) override { return waitingRequests; }
    void forget(const bridge::PageSession*) override { ++forgotten; }
    std::optional<std::string> standIn(std::string_view, std::size_t) override {
        return standInText;
    }

    std::size_t waitingRequests = 0;
    std::size_t forgotten = 0;
    std::optional<std::string> standInText;
};

class NoRouter final : public bridge::PublicationRouter {
  public:
    Note read(std::string_view, std::string_view) const override { return std::nullopt; }
    Recipients recipients(std::string_view, Note) override { return {}; }
};

class FakePageHost final : public bridge::PageHost,
                           public std::enable_shared_from_this<FakePageHost> {
  public:
    explicit FakePageHost(bridge::BayeuxServerOptions serverOptions)
        : options(std::move(serverOptions))
        , io(std::make_shared<boost::asio::io_context>(1))
        , gate(std::make_shared<FakeRequestGate>())
        , addressRefusals_({1000, std::chrono::minutes(1), 100})
        , environment_{
              *io,
              options,
              gate,
              std::make_shared<bridge::BusBridge>(
                  io, connector::message_service::createMessageService("FakePageHost", {}).get(),
                  std::make_shared<NoRouter>()),
              std::make_shared<bridge::BridgeMetrics>(),
              std::make_shared<bridge::RefusalLog>(
                  io->get_executor(), std::chrono::seconds(10),
                  [this](std::string_view line) { logged.emplace_back(line); }),
              std::make_shared<bridge::GuessPacer>(
                  io->get_executor(), addressRefusals_,
                  bridge::GuessPacer::Limits{std::chrono::seconds(1), 4, 100}),
              std::make_shared<bridge::DashboardSessions>(),
              R"({"reconnect":"retry","interval":0,"timeout":30000,"maxInterval":10000})",
              R"({"reconnect":"retry","interval":1000,"multiple-clients":true})",
              nullptr} {}

    ~FakePageHost() override { environment_.bus->close(); }

    // What the pages are handed; it keeps this host alive.
    std::shared_ptr<const bridge::PageEnvironment> environment() {
        return {shared_from_this(), &environment_};
    }

    // Runs `action` on the io_context's thread (this one, inside run), then whatever it posted.
    void onIo(const std::function<void()>& action) {
        boost::asio::post(*io, action);
        io->restart();
        io->poll();
    }
    // Runs the io_context's timers and posts for `duration`.
    void runFor(std::chrono::milliseconds duration) {
        io->restart();
        io->run_for(duration);
    }

    void join(const std::shared_ptr<bridge::PageSession>& session,
              const std::weak_ptr<bridge::FrameSocket>&) override {
        sessions[session->id()] = session;
        ++joins;
    }
    std::shared_ptr<bridge::PageSession> find(const std::string& clientId) const override {
        const auto found = sessions.find(clientId);
        return found == sessions.end() ? nullptr : found->second;
    }
    void leave(const std::string& clientId) override {
        sessions.erase(clientId);
        left.push_back(clientId);
    }
    bool pageLimitReached() const override { return pageLimit; }
    bool countTokenRefusal(const std::string&) override {
        ++tokenRefusals;
        return tokenRefusals <= addressBudget;
    }
    bool stopping() const override { return stopRunning; }
    bool firstToRefuse(const bridge::MessageText& message) override {
        refusedTooLarge.push_back(message);
        return refusedTooLarge.size() == 1;
    }

    const bridge::BayeuxServerOptions options;
    const std::shared_ptr<boost::asio::io_context> io;
    const std::shared_ptr<FakeRequestGate> gate;
    std::map<std::string, std::shared_ptr<bridge::PageSession>> sessions;
    std::vector<std::string> left;
    std::size_t joins = 0;
    bool pageLimit = false;
    std::size_t tokenRefusals = 0;
    std::size_t addressBudget = 1000;
    bool stopRunning = false;
    std::vector<bridge::MessageText> refusedTooLarge;
    std::vector<std::string> logged;

  private:
    bridge::AddressRefusals addressRefusals_;
    const bridge::PageEnvironment environment_;
};

// The socket side a session reports to: what it was told.
class RecordingOutlet final : public bridge::PageOutlet {
  public:
    void outgoingReady() override { ++ready; }
    void sessionEnded(bridge::OutgoingQueue rest, bool closeSocket) override {
        ended = true;
        closed = closeSocket;
        leftOver = rest.takeAll();
    }
    void sessionEndedWithLastWord(bridge::OutgoingQueue rest) override {
        sessionEnded(std::move(rest), true);
    }

    std::size_t ready = 0;
    bool ended = false;
    bool closed = false;
    std::deque<bridge::Outgoing> leftOver;
};

// The texts of `items`, in order.
template <class Items>
std::vector<std::string> textsOf(const Items& items) {
    std::vector<std::string> texts;
    for (const auto& item : items) {
        texts.push_back(*item.text);
    }
    return texts;
}

}  // namespace orlix::testing
