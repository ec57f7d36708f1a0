#pragma once

// The dashboard's requests as the bridge follows them: which page asked what, so that a reply
// on the response channel goes to the page whose request carried its "messageId", and which
// operations ("REST": false) each page has running until their "operationResult" event.
//
// A page's publication is admitted here before it goes on the bus: an operation past the
// page's bound is refused, and every request with an id is remembered for its reply (see
// ReplyRouter for the bounds and for what paces a page's reading). The bus bridge asks it who
// gets a publication of a routed channel; everything else goes to every subscriber.
//
// Questions: the host's "executeAction" and "getState" events get a number (QuestionLedger),
// which the pages' messages carry in ext.question. A page's answer — a "frontEndUiEvent"
// request whose message's ext names that number — goes on to the host only when it is the
// first for it; any other (a second tab's, one naming a number never given or forgotten) is
// answered here, to that page only, with the reply the host gives a "frontEndUiEvent"
// ({"result": null}), so that the page's call settles. An answer without a number goes on.
//
// Requests no handler is likely to take (a session the program did not announce, a service
// class the module does not serve) are marked so, and the host's reply with id 0 is taken for
// the oldest of them (ReplyRouter).
//
// It also counts for the bridge's metrics: each request's service call is labelled when it is
// admitted, and its reply (an "error" member that is not empty: an error) is counted with its
// latency when it is routed to the page, which queues it for its socket at once; an
// operation's end is counted by the outcome its "operationResult" carries. The dashboard
// sessions the pages use are those their latest requests named.
//
// Everything runs on the server's io_context thread (read() too, where the bus delivers the
// bridge's publications); read() holds no state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/bayeux/BusBridge.hpp"
#include "bridge/bayeux/RequestGate.hpp"
#include "bridge/dashboard/QuestionLedger.hpp"
#include "bridge/dashboard/ReplyRouter.hpp"

namespace orlix::bridge {
class BridgeMetrics;
class DashboardSessions;
}  // namespace orlix::bridge

namespace orlix::bridge {

class RequestTracker : public PublicationRouter, public RequestGate {
  public:
    struct Limits {
        std::size_t requestsPerPage;
        std::chrono::milliseconds requestLifetime;
        std::chrono::milliseconds requestPatience;
        std::size_t operationsPerPage;
    };

    // Replies come on `replyChannel`; "operationResult" events and questions on `eventChannel`.
    // `sessions`: the dashboard sessions the program announced.
    RequestTracker(std::string replyChannel, std::string eventChannel, Limits limits,
                   std::shared_ptr<BridgeMetrics> metrics,
                   std::shared_ptr<const DashboardSessions> sessions);

    // An operation past the page's bound is refused; an answer to a question that is not its
    // first is answered here; a request with an id is remembered.
    Admission admit(const PageSession* page, std::string_view data,
                    std::optional<std::string_view> ext) override;
    // The page's requests that may still be answered soon.
    std::size_t waiting(const PageSession* page) override;
    // Forgets the page's requests and operations.
    void forget(const PageSession* page) override;
    // An error reply for a reply too large to send (TooLargeReply.hpp).
    std::optional<std::string> standIn(std::string_view message, std::size_t bound) override;

    Note read(std::string_view channel, std::string_view data) const override;
    // A reply goes to the page that asked; an "operationResult" to every page, and is the own
    // result of the page that started the operation; a question to every page, numbered.
    Recipients recipients(std::string_view channel, Note note) override;

    // Operations admitted whose "operationResult" has not come.
    std::size_t operationsRunning() const { return operations_.size(); }
    // Distinct dashboard sessions named by the latest request of each page that made one.
    std::size_t dashboardSessions() const;

  private:
    // The message a page gets for an answer that does not go on to the host.
    std::string answerHeldBack(std::uint64_t messageId) const;

    const std::string replyChannel_;
    const std::string eventChannel_;
    ReplyRouter requests_;
    ReplyRouter operations_;
    const std::shared_ptr<BridgeMetrics> metrics_;
    const std::shared_ptr<const DashboardSessions> sessions_;
    QuestionLedger questions_;
    // A digest of the session each page's latest request named (so a page cannot make the
    // bridge hold a long name).
    std::unordered_map<const PageSession*, std::size_t> sessionOf_;
};

}  // namespace orlix::bridge
