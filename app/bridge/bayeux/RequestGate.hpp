#pragma once

// What decides about a page's publications before they go on the bus, and how many of them
// still wait for an answer (which paces the page's reading). The dashboard's request tracking
// implements it; the Bayeux layer only asks. Runs on the server's io_context thread.

#include <cstddef>
#include <optional>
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
};

}  // namespace orlix::bridge
