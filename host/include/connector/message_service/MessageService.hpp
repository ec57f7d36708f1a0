#pragma once

// The host's in-process message bus: named clients publish data buffers on channels and
// subscribe handlers to channels.
//
// Who calls it: the module's front-end message service, the host program's WebSocket bridge
// and the tests' simulated front end; each is one client.
//
// Delivery rules:
// - A publication reaches every subscription on its channel of every *other* client; a client
//   never receives its own publications.
// - Handlers run on the bus's own delivery thread, never on the publisher's stack: one message
//   at a time, in publication order. A handler that throws is caught and logged; the bus goes
//   on with the next subscription and message.
// - A subscriber may name an Executor instead (Executor.hpp): the publisher's thread then hands
//   the message straight to it, without the delivery thread in between. Its calls are still one
//   at a time and in publication order per subscription (the executor is serial), never on the
//   publisher's stack. Such a subscription gets the publications made after subscribe()
//   completed.
// - publish() returns a future that completes once every subscription on the channel has had
//   its handler called (it fails when the bus is not running), or has dropped the message (its
//   subscription was closed first). Never wait on it from inside a handler: the delivery thread
//   would wait for itself.
// - Closing a subscription (close(), or dropping the last handle) unsubscribes it: once close()
//   returns, its handler is never called again (what its executor still holds for it is
//   dropped when the executor gets to it). A close() waits for a call of that handler in
//   progress on another thread; from inside the handler itself, or on its thread between calls
//   (the delivery thread, an executor's thread), it does not wait and does not deadlock.
//   Destroying a client closes its subscriptions.
//
// Threads: every member may be called from any thread.
//
// Lifecycle: the host starts the bus with orlix::host::start() and stops it with stop(), which
// delivers what was already published to delivery-thread subscriptions, then joins the delivery
// thread. What was already handed to an executor is that executor's to run: delivered when it
// runs while the subscription is open, else dropped; stop() does not wait for it. While the bus
// runs, createMessageService() and subscribe() return futures that are already complete; before
// the first start createMessageService() returns a future that completes when the bus starts.
// subscribe() and publish() on a stopped bus return a future that holds an error.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connector/common/DataBuffer.hpp"
#include "connector/message_service/Executor.hpp"
#include "foundation/spf/Future.hpp"

namespace connector::message_service {

namespace detail {

// The text of one publication's bytes, made on first use (from any thread) and then shared by
// every subscriber that reads it, so that a fan-out copies the bytes once, not once per handler.
class SharedText {
  public:
    SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    // `bytes` must be the same buffer on every call.
    const std::string& of(const common::DataBuffer& bytes) const;

  private:
    mutable std::once_flag made_;
    mutable std::string text_;
};

}  // namespace detail

// One publication as a handler receives it.
class JsonMessage {
  public:
    JsonMessage(std::string channel, std::string sender,
                std::shared_ptr<const common::DataBuffer> data);
    // A message whose text is `text` (made of `data`), shared with other messages.
    static JsonMessage sharing(std::string channel, std::string sender,
                               std::shared_ptr<const common::DataBuffer> data,
                               std::shared_ptr<const detail::SharedText> text);

    const std::string& channel() const noexcept { return channel_; }
    // The name of the publishing client.
    const std::string& sender() const noexcept { return sender_; }
    // The published bytes; null when the publication carried no data.
    const std::shared_ptr<const common::DataBuffer>& data() const noexcept { return data_; }
    bool hasData() const noexcept { return data_ != nullptr; }
    // The bytes as text; the empty text when there is no data. The text is made once per
    // publication and shared by its subscribers; the reference stays valid while this message
    // (or a copy of it) lives.
    const std::string& text() const;

  private:
    JsonMessage(std::string channel, std::string sender,
                std::shared_ptr<const common::DataBuffer> data,
                std::shared_ptr<const detail::SharedText> text);

    std::string channel_;
    std::string sender_;
    std::shared_ptr<const common::DataBuffer> data_;
    std::shared_ptr<const detail::SharedText> text_;  // null exactly when data_ is
};

// The handle of one subscription. Dropping the last reference closes it.
class Subscription {
  public:
    virtual ~Subscription() = default;
    virtual const std::string& channel() const noexcept = 0;
    virtual bool isOpen() const = 0;
    // Unsubscribes; idempotent. See the delivery rules above.
    virtual void close() = 0;
};

// One named client of the bus.
class MessageService {
  public:
    using Handler = std::function<void(const JsonMessage&)>;

    virtual ~MessageService() = default;

    virtual const std::string& name() const noexcept = 0;

    // Handler calls on the bus's delivery thread.
    foundation::spf::Future<std::shared_ptr<Subscription>> subscribe(const std::string& channel,
                                                                     Handler handler) {
        return subscribe(channel, std::move(handler), nullptr);
    }
    // Handler calls through `executor`; null: on the bus's delivery thread. The subscription
    // holds the executor.
    virtual foundation::spf::Future<std::shared_ptr<Subscription>> subscribe(
        const std::string& channel, Handler handler, std::shared_ptr<Executor> executor) = 0;

    virtual foundation::spf::Future<void> publish(const std::string& channel,
                                                  common::DataBuffer data) = 0;
    // A publication that carries no data.
    virtual foundation::spf::Future<void> publish(const std::string& channel) = 0;
};

using OptionsMap = std::map<std::string, std::string>;

// Makes a new client named `name`. Names need not be unique: every call makes a distinct
// client. No option is read yet.
foundation::spf::Future<std::shared_ptr<MessageService>> createMessageService(
    const std::string& name, const OptionsMap& options);

}  // namespace connector::message_service
