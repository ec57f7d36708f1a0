#pragma once

// What decides about a page's publications before they go on the bus, how many of them still
// wait for an answer (which paces the page's reading), and what a page gets instead of a
// message too large ever to be sent to it. The dashboard's request tracking implements it; the
// Bayeux layer only asks. Runs on the server's io_context thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orlix::bridge {

class BusSubscriber;

class RequestGate {
  public:
    virtual ~RequestGate() = default;
    // Notes `page`'s publication `data` (JSON text); the Bayeux error text when it is refused.
    virtual std::optional<std::string_view> admit(const BusSubscriber* page,
                                                  std::string_view data) = 0;
    virtual std::size_t waiting(const BusSubscriber* page) = 0;
    // The page has gone: forget what it asked.
    virtual void forget(const BusSubscriber* page) = 0;
    // The Bayeux message a page gets in place of `message`, which alone is larger than the
    // `bound` of what may wait for it; nullopt when nothing stands in for it.
    virtual std::optional<std::string> standIn(std::string_view message, std::size_t bound) = 0;
};

}  // namespace orlix::bridge
