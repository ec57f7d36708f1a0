#pragma once

// The server's one client of the message bus: it holds one bus subscription per channel that
// at least one page has subscribed to, and hands each publication to those pages — to every
// one of them, or to the one its router names (the dashboard's replies go to the page that
// asked). Host-side bus subscribers see every publication as the bus gives it.
//
// A publication is turned into one Bayeux message text, built once and shared by every
// receiver: its bytes are spliced in as the message's "data" unchanged when they are exactly
// one JSON value (checked in one pass, no document built); no data becomes null, and anything
// else (trailing bytes, a NUL included) goes as a JSON string, so that the text is always
// valid and nothing is dropped. Its "ext" carries the host's time of the publication
// ({"published": ms since the epoch}), which stays with it when the message is sent again, and
// the number the router gives it, if any ({"question": N}: the same for every page). A question
// goes only to the pages whose scope answers questions (not to a view page).
//
// Threads: every member runs on the server's io_context thread, and so do the bus handlers:
// the bridge names the io_context as its subscriptions' executor, so that a publication reaches
// the pages with one hand-off from the publisher's thread, not two through the bus's delivery
// thread. close() may also be called once that thread has ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/bayeux/MessageText.hpp"
#include "connector/message_service/MessageService.hpp"

namespace orlix::bridge {

// What BusBridge delivers to: a page's session (PageSession::deliver).
class PageSession;

// Decides which of a channel's subscribers gets a publication.
class PublicationRouter {
  public:
    // What the router reads from a publication, opaque to the bridge: the id of the request it
    // answers, whether it reports a failure, whether it is a question to the pages.
    struct Reading {
        std::uint64_t id = 0;
        bool failed = false;
        bool question = false;
    };
    using Note = std::optional<Reading>;
    struct Recipients {
        // The one subscriber that gets the publication; null: every subscriber of the channel.
        const PageSession* only = nullptr;
        // The subscriber whose own message it is (the reply to its request, the result of its
        // operation), if one is; it still goes to whoever `only` says.
        const PageSession* owner = nullptr;
        // Non-zero: the message's ext carries it as "question" (a question to the pages whose
        // answers the router tells apart by it).
        std::uint64_t question = 0;
    };

    virtual ~PublicationRouter() = default;
    // Where the bus delivers the publication (the io_context thread), with no state touched.
    virtual Note read(std::string_view channel, std::string_view data) const = 0;
    // On the io_context thread: who gets the publication, and whose own it is.
    virtual Recipients recipients(std::string_view channel, Note note) = 0;
};

class BusBridge : public std::enable_shared_from_this<BusBridge> {
  public:
    // Called once on the io_context thread: with an empty text when the bus subscription is
    // live (every publication after it reaches the subscriber), else with the error text.
    using SubscribeDone = std::function<void(const std::string& error)>;

    BusBridge(const std::shared_ptr<boost::asio::io_context>& io,
              std::shared_ptr<connector::message_service::MessageService> bus,
              std::shared_ptr<PublicationRouter> router);
    ~BusBridge();

    // The Bayeux message that carries one publication on `channel`, published at
    // `publishedMs` (host time).
    static std::string makeMessage(const std::string& channel,
                                   const std::shared_ptr<const connector::common::DataBuffer>& data,
                                   std::int64_t publishedMs);
    // The same from the message's start (messageStart() of its channel, made once per
    // channel), as the bus handlers build it; a `question` other than 0 goes into its ext.
    static std::string messageAfter(
        std::string_view start, const std::shared_ptr<const connector::common::DataBuffer>& data,
        std::int64_t publishedMs, std::uint64_t question = 0);
    static std::string messageStart(const std::string& channel);

    void subscribe(const std::string& channel, const std::shared_ptr<PageSession>& subscriber,
                   SubscribeDone done);
    void unsubscribe(const std::string& channel, const PageSession* subscriber);
    void unsubscribeAll(const PageSession* subscriber);

    // Puts `json` (JSON text) on the bus; `done` runs on the io_context thread, later, with an
    // empty text once the bus has taken it (it then reaches every subscriber), else with the
    // error text.
    void publish(std::string_view channel, std::string_view json,
                 std::function<void(const std::string& error)> done);

    // The server stops: a publication handed out after `end` (the end of the stop's grace)
    // goes only to the subscriber whose own it is, if one is, so that a server's thread far
    // behind catches up at once instead of broadcasting a backlog no page could read in time.
    // Any thread.
    void broadcastUntil(std::chrono::steady_clock::time_point end) {
        broadcastEnd_ = end.time_since_epoch().count();
    }

    // Closes every bus subscription; no handler runs after it returns.
    void close();

  private:
    struct Channel {
        std::shared_ptr<connector::message_service::Subscription> subscription;  // null: pending
        std::map<const PageSession*, std::weak_ptr<PageSession>> subscribers;
        std::vector<std::pair<std::weak_ptr<PageSession>, SubscribeDone>> waiting;
    };

    void onSubscribed(const std::string& channel,
                      std::shared_ptr<connector::message_service::Subscription> subscription,
                      const std::string& error);
    // Builds the publication's message (from its channel's `start`) and hands it out.
    void fanOut(const std::string& channel, std::string_view start,
                const std::shared_ptr<const connector::common::DataBuffer>& data,
                std::int64_t publishedMs, PublicationRouter::Note note);
    void dropIfUnused(const std::string& channel);
    // Every member but close() runs on the io_context's thread.
    void expectIoThread() const;

    // Weak, so that nothing queued in the io_context keeps the io_context alive.
    std::weak_ptr<boost::asio::io_context> io_;
    // Where the bus runs this bridge's handlers: the io_context, while it lives.
    const std::shared_ptr<connector::message_service::Executor> executor_;
    std::shared_ptr<connector::message_service::MessageService> bus_;
    const std::shared_ptr<PublicationRouter> router_;
    std::map<std::string, Channel> channels_;
    bool closed_ = false;
    std::atomic<std::chrono::steady_clock::rep> broadcastEnd_{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

}  // namespace orlix::bridge
