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
#include "bridge/dashboard/ReplyRouter.hpp"

namespace orlix::bridge {
class BridgeMetrics;
}

namespace orlix::bridge {

class RequestTracker : public PublicationRouter, public RequestGate {
  public:
    struct Limits {
        std::size_t requestsPerPage;
        std::chrono::milliseconds requestLifetime;
        std::chrono::milliseconds requestPatience;
        std::size_t operationsPerPage;
    };

    // Replies come on `replyChannel`; "operationResult" events on `eventChannel`.
    RequestTracker(std::string replyChannel, std::string eventChannel, Limits limits,
                   std::shared_ptr<BridgeMetrics> metrics);

    // An operation past the page's bound is refused; a request with an id is remembered.
    std::optional<std::string_view> admit(const BusSubscriber* page,
                                          std::string_view data) override;
    // The page's requests that may still be answered soon.
    std::size_t waiting(const BusSubscriber* page) override;
    // Forgets the page's requests and operations.
    void forget(const BusSubscriber* page) override;
    // An error reply for a reply too large to send (TooLargeReply.hpp).
    std::optional<std::string> standIn(std::string_view message, std::size_t bound) override;

    Note read(std::string_view channel, std::string_view data) const override;
    // A reply goes to the page that asked; an "operationResult" to every page, and is the own
    // result of the page that started the operation.
    Recipients recipients(std::string_view channel, Note note) override;

    // Operations admitted whose "operationResult" has not come.
    std::size_t operationsRunning() const { return operations_.size(); }
    // Distinct dashboard sessions named by the latest request of each page that made one.
    std::size_t dashboardSessions() const;

  private:
    const std::string replyChannel_;
    const std::string eventChannel_;
    ReplyRouter requests_;
    ReplyRouter operations_;
    const std::shared_ptr<BridgeMetrics> metrics_;
    // A digest of the session each page's latest request named (so a page cannot make the
    // bridge hold a long name).
    std::unordered_map<const BusSubscriber*, std::size_t> sessionOf_;
};

}  // namespace orlix::bridge
