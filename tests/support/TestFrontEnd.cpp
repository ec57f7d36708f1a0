/*
 * Plays the front end's part on the message bus: requests go out through publishRaw(), while
 * onReply() and onEvent() record what comes in. The records, guarded by mutex_, are the meeting
 * point between these handlers and the waiting test. Each handler stores its record and then calls
 * notify(), and each wait method hands waitUntil() a condition over the records. Failures are
 * reported through ADD_FAILURE(), so the test continues and callers must check the returned
 * optional or bool.
 */
#include "support/TestFrontEnd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "orlix/host/MainThread.hpp"

namespace orlix::testing {

namespace {

using connector::message_service::JsonMessage;
using orlix::host::MainThread;

// Waits for a bus future with a deadline and turns both a timeout and an exception held by the
// future into a test failure plus nullopt. T cannot be void, because the result travels in an
// optional.
template <class T>
std::optional<T> getWithin(foundation::spf::Future<T> future, TestFrontEnd::Duration timeout,
                           const std::string& what) {
    if (!future.waitFor(timeout)) {
        ADD_FAILURE() << "TestFrontEnd: timed out after " << timeout.count() << " ms waiting for "
                      << what;
        return std::nullopt;
    }
    try {
        return future.get();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "TestFrontEnd: " << what << " failed: " << error.what();
    }
    return std::nullopt;
}

}  // namespace

TestFrontEnd::TestFrontEnd(std::string session, std::string clientName)
    : session_(std::move(session)) {
    auto client = getWithin(connector::message_service::createMessageService(clientName, {}),
                            kDefaultTimeout, "the bus client (is the host running?)");
    // Without a client no subscription is attempted; client_ stays null, which publishRaw() checks
    // before sending.
    if (!client) {
        return;
    }
    client_ = *client;
    auto replies = getWithin(
        client_->subscribe(kResponseChannel, [this](const JsonMessage& m) { onReply(m); }),
        kDefaultTimeout, "the subscription to the reply channel");
    auto events =
        getWithin(client_->subscribe(kRequestChannel, [this](const JsonMessage& m) { onEvent(m); }),
                  kDefaultTimeout, "the subscription to the event channel");
    // A failed subscription becomes a null pointer, which the destructor tests before closing, so
    // one may fail without affecting the other.
    replySubscription_ = replies.value_or(nullptr);
    eventSubscription_ = events.value_or(nullptr);
}

TestFrontEnd::~TestFrontEnd() {
    // Close before the members that the handlers touch are destroyed.
    if (eventSubscription_) {
        eventSubscription_->close();
    }
    if (replySubscription_) {
        replySubscription_->close();
    }
}

std::string TestFrontEnd::requestText(std::uint64_t messageId, const std::string& session,
                                      const std::string& serviceClass,
                                      const std::string& serviceCall,
                                      const alm::JsonType& servicePayload, bool rest) {
    alm::JsonType request = {{"messageId", messageId},       {"session", session},
                             {"serviceClass", serviceClass}, {"REST", rest},
                             {"serviceCall", serviceCall},   {"servicePayload", servicePayload}};
    return request.dump();
}

std::uint64_t TestFrontEnd::request(const std::string& serviceClass, const std::string& serviceCall,
                                    const alm::JsonType& servicePayload, bool rest) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Taken under the mutex so that requests from several threads get distinct ids. The lock
        // ends before publishRaw(), which waits for delivery, because the handlers need the same
        // mutex to record what arrives.
        id = nextMessageId_++;
    }
    publishRaw(requestText(id, session_, serviceClass, serviceCall, servicePayload, rest));
    return id;
}

void TestFrontEnd::publishRaw(const std::optional<std::string>& text, Duration timeout) {
    if (!client_) {
        ADD_FAILURE() << "TestFrontEnd: not connected to the bus";
        return;
    }
    // An empty string still publishes a buffer, whereas nullopt uses the overload without data.
    auto published = text ? client_->publish(kRequestChannel, connector::common::DataBuffer(*text))
                          : client_->publish(kRequestChannel);
    // getWithin() needs a value, so the void future is mapped to true; done.get() rethrows a
    // failed delivery, which then reaches getWithin() as the new future's error.
    getWithin(published.then([](foundation::spf::Future<void>&& done) {
        done.get();
        return true;
    }),
              timeout, "the delivery of a request");
}

// Searches from the oldest record and consumes nothing, so asking twice for the same id returns
// the same reply, even if a second one with that id has arrived.
std::optional<FrontEndReply> TestFrontEnd::waitForReply(std::uint64_t messageId, Duration timeout) {
    std::optional<FrontEndReply> found;
    const bool arrived = waitUntil(
        [&] {
            for (const auto& reply : replies_) {
                if (reply.messageId == messageId) {
                    found = reply;
                    return true;
                }
            }
            return false;
        },
        timeout);
    if (!arrived) {
        // waitUntil() has released the mutex by now, so it is taken again for describeLocked(). A
        // reply that arrives in between can therefore show up in the failure text.
        std::lock_guard lock(mutex_);
        ADD_FAILURE() << "TestFrontEnd: no reply with messageId " << messageId << " within "
                      << timeout.count() << " ms; " << describeLocked();
    }
    return found;
}

std::optional<FrontEndEventRecord> TestFrontEnd::waitForEvent(const std::string& eventName,
                                                              Duration timeout) {
    std::optional<FrontEndEventRecord> found;
    const bool arrived = waitUntil(
        [&] {
            for (std::size_t i = 0; i < events_.size(); ++i) {
                // eventTaken_ runs parallel to events_. With two events of the same name at
                // indexes 0 and 1, the first call marks and returns 0, the second returns 1.
                if (!eventTaken_[i] && events_[i].eventName == eventName) {
                    eventTaken_[i] = true;
                    found = events_[i];
                    return true;
                }
            }
            return false;
        },
        timeout);
    if (!arrived) {
        std::lock_guard lock(mutex_);
        ADD_FAILURE() << "TestFrontEnd: no event \"" << eventName << "\" within " << timeout.count()
                      << " ms; " << describeLocked();
    }
    return found;
}

bool TestFrontEnd::waitForReplyCount(std::size_t count, Duration timeout) {
    // Counts everything since construction or the last clear(): with 2 replies recorded, a count
    // of 3 waits for one more.
    if (waitUntil([&] { return replies_.size() >= count; }, timeout)) {
        return true;
    }
    std::lock_guard lock(mutex_);
    ADD_FAILURE() << "TestFrontEnd: expected at least " << count << " replies within "
                  << timeout.count() << " ms; " << describeLocked();
    return false;
}

bool TestFrontEnd::waitForEventCount(std::size_t count, Duration timeout) {
    if (waitUntil([&] { return events_.size() >= count; }, timeout)) {
        return true;
    }
    std::lock_guard lock(mutex_);
    ADD_FAILURE() << "TestFrontEnd: expected at least " << count << " events within "
                  << timeout.count() << " ms; " << describeLocked();
    return false;
}

void TestFrontEnd::expectNothingWithin(Duration duration) {
    std::size_t replies = 0, events = 0;
    {
        std::lock_guard lock(mutex_);
        replies = replies_.size();
        events = events_.size();
    }
    // Only changes after the snapshot matter, so earlier records do not fail the test. The
    // comparison is for inequality, so a clear() from another thread during the wait also counts
    // as a change if it removes something.
    if (waitUntil([&] { return replies_.size() != replies || events_.size() != events; },
                  duration)) {
        std::lock_guard lock(mutex_);
        ADD_FAILURE() << "TestFrontEnd: expected nothing to arrive within " << duration.count()
                      << " ms; " << describeLocked();
    }
}

void TestFrontEnd::expectNoReplyWithin(Duration duration) {
    std::size_t replies = 0;
    {
        std::lock_guard lock(mutex_);
        replies = replies_.size();
    }
    // Events may arrive freely here; they wake the wait, but the reply count stays the same.
    if (waitUntil([&] { return replies_.size() != replies; }, duration)) {
        std::lock_guard lock(mutex_);
        ADD_FAILURE() << "TestFrontEnd: expected no reply within " << duration.count() << " ms; "
                      << describeLocked();
    }
}

std::vector<FrontEndReply> TestFrontEnd::replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
}

std::vector<FrontEndEventRecord> TestFrontEnd::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t TestFrontEnd::eventCount(const std::string& eventName) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [&](const auto& e) { return e.eventName == eventName; }));
}

void TestFrontEnd::clear() {
    std::lock_guard lock(mutex_);
    // All three go together to keep eventTaken_ aligned with events_. nextMessageId_ is not reset,
    // so ids continue after a clear().
    replies_.clear();
    events_.clear();
    eventTaken_.clear();
}

void TestFrontEnd::onReply(const JsonMessage& message) {
    FrontEndReply reply;
    reply.text = message.text();
    try {
        const auto json = alm::JsonType::parse(reply.text);
        reply.messageId = json.at("messageId").get<std::uint64_t>();
        reply.payload = json.at("payload").get<std::string>();
        reply.error = json.at("error").get<std::string>();
    } catch (const std::exception& error) {
        // A malformed reply is still recorded, with the fields read before the error: if "error"
        // is missing, messageId and payload are kept. Without a readable id it stays 0, which
        // request() does not hand out at first, since it starts at 1.
        ADD_FAILURE() << "TestFrontEnd: malformed reply " << reply.text << ": " << error.what();
    }
    {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    notify();
}

void TestFrontEnd::onEvent(const JsonMessage& message) {
    FrontEndEventRecord event;
    event.text = message.text();
    event.sender = message.sender();
    try {
        const auto json = alm::JsonType::parse(event.text);
        // JSON without a string "eventName" is recorded with an empty name, so it still counts in
        // waitForEventCount() and expectNothingWithin().
        if (json.is_object() && json.contains("eventName") && json["eventName"].is_string()) {
            event.eventName = json["eventName"].get<std::string>();
            event.eventPayload = json.value("eventPayload", alm::JsonType());
        }
    } catch (const std::exception&) {
        // Not JSON: recorded with its text only.
    }
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        // Pushed under the same lock as the event, so no waiter sees the two vectors at different
        // lengths.
        eventTaken_.push_back(false);
    }
    notify();
}

// Wakes both kinds of waiter in waitUntil(): threads blocked on changed_, and the main thread
// inside runUntil(), which does not wait on that variable.
void TestFrontEnd::notify() {
    changed_.notify_all();
    MainThread::instance().wake();
}

bool TestFrontEnd::waitUntil(const std::function<bool()>& ready, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& mainThread = MainThread::instance();
    if (mainThread.isMainThread()) {
        // Blocking on changed_ here would keep main-thread tasks from running, including any the
        // awaited reply depends on. The mutex is held only for each check, leaving the handlers
        // free to record in between.
        return mainThread.runUntil(
            [&] {
                std::lock_guard lock(mutex_);
                return ready();
            },
            deadline);
    }
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, ready);
}

// The caller must hold mutex_; locking it here again would deadlock, as std::mutex is not
// recursive.
std::string TestFrontEnd::describeLocked() const {
    std::ostringstream text;
    text << replies_.size() << " replies";
    for (const auto& reply : replies_) {
        text << "\n  reply " << reply.text;
    }
    text << "\n" << events_.size() << " events";
    for (const auto& event : events_) {
        text << "\n  event " << event.text;
    }
    return text.str();
}

}  // namespace orlix::testing
