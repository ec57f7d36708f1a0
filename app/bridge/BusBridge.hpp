#pragma once

// The server's one client of the message bus: it holds one bus subscription per channel that
// at least one browser has subscribed to, and fans each publication out to those browsers.
//
// A publication is turned into one Bayeux frame, built once and shared by every receiver:
// its bytes are spliced into the frame as the message's "data" unchanged when they are one
// JSON text; no data becomes null, and bytes that are not JSON go as a JSON string, so that
// the frame is always valid and nothing is dropped.
//
// Threads: every member runs on the server's io_context thread, except that bus handlers
// (on the bus's delivery thread) build the frame and post the fan-out to the io_context.
// close() may also be called once that thread has ended.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "connector/message_service/MessageService.hpp"

namespace orlix::bridge {

using Frame = std::shared_ptr<const std::string>;

// What BusBridge delivers to; implemented by the Bayeux sessions.
class BusSubscriber {
  public:
    virtual ~BusSubscriber() = default;
    virtual void deliver(const Frame& frame) = 0;
};

class BusBridge : public std::enable_shared_from_this<BusBridge> {
  public:
    // Called once on the io_context thread: with an empty text when the bus subscription is
    // live (every publication after it reaches the subscriber), else with the error text.
    using SubscribeDone = std::function<void(const std::string& error)>;

    BusBridge(const std::shared_ptr<boost::asio::io_context>& io,
              std::shared_ptr<connector::message_service::MessageService> bus);
    ~BusBridge();

    // The Bayeux frame that carries one publication.
    static std::string makeFrame(const std::string& channel,
                                 const std::shared_ptr<const connector::common::DataBuffer>& data);

    void subscribe(const std::string& channel, const std::shared_ptr<BusSubscriber>& subscriber,
                   SubscribeDone done);
    void unsubscribe(const std::string& channel, const BusSubscriber* subscriber);
    void unsubscribeAll(const BusSubscriber* subscriber);

    // Puts `json` (compact JSON text) on the bus; `done` runs on the io_context thread with
    // an empty text once the bus has delivered it, else with the error text.
    void publish(const std::string& channel, std::string json,
                 std::function<void(const std::string& error)> done);

    // Closes every bus subscription; no handler runs after it returns.
    void close();

  private:
    struct Channel {
        std::shared_ptr<connector::message_service::Subscription> subscription;  // null: pending
        std::map<const BusSubscriber*, std::weak_ptr<BusSubscriber>> subscribers;
        std::vector<std::pair<std::weak_ptr<BusSubscriber>, SubscribeDone>> waiting;
    };

    void onSubscribed(const std::string& channel,
                      std::shared_ptr<connector::message_service::Subscription> subscription,
                      const std::string& error);
    void fanOut(const std::string& channel, const Frame& frame);
    void dropIfUnused(const std::string& channel);

    // Weak, so that nothing queued in the io_context keeps the io_context alive.
    std::weak_ptr<boost::asio::io_context> io_;
    std::shared_ptr<connector::message_service::MessageService> bus_;
    std::map<std::string, Channel> channels_;
    bool closed_ = false;
};

}  // namespace orlix::bridge
