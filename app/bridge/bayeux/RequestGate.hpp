#pragma once

// What decides about a page's publications before they go on the bus (on, refused, or answered
// here instead), how many of them still wait for an answer (which paces the page's reading),
// and what a page gets instead of a message too large ever to be sent to it. The dashboard's
// request tracking implements it; the Bayeux layer only asks. Runs on the server's io_context
// thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orlix::bridge {

class PageSession;

class RequestGate {
  public:
    // What becomes of a publication: it goes on the bus when neither is set.
    struct Admission {
        // Refused with this Bayeux error text.
        std::optional<std::string_view> refusal;
        // Not for the bus: the page gets this Bayeux message as the answer to it.
        std::optional<std::string> answer;
    };

    virtual ~RequestGate() = default;
    // Notes `page`'s publication `data` (JSON text) with the message's `ext` (JSON text, if it
    // has one).
    virtual Admission admit(const PageSession* page, std::string_view data,
                            std::optional<std::string_view> ext) = 0;
    virtual std::size_t waiting(const PageSession* page) = 0;
    // The page has gone: forget what it asked.
    virtual void forget(const PageSession* page) = 0;
    // The Bayeux message a page gets in place of `message`, which alone is larger than the
    // `bound` of what may wait for it; nullopt when nothing stands in for it.
    virtual std::optional<std::string> standIn(std::string_view message, std::size_t bound) = 0;
};

}  // namespace orlix::bridge
