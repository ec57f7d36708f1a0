// Many front ends sending requests of several sessions at once, while sessions come and go on
// the main thread. Every request of a session that lives throughout is answered exactly once;
// a request of a session that is being replaced is answered at most once (by its session, or
// as not handled with messageId 0), and none is lost: each request gets one reply.
//
// Built and run under ThreadSanitizer as well; the counts are bounded and every wait has a
// deadline, so the test ends by itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FrontEndMessageService.hpp"
#include "UiService.hpp"
#include "alm/JsonType.hpp"
#include "connector/common/DataBuffer.hpp"
#include "connector/message_service/MessageService.hpp"
#include "orlix/host/MainThread.hpp"
#include "support/HostTest.hpp"

namespace {

using alm::JsonType;
using connector::message_service::JsonMessage;
using connector::message_service::MessageService;
using connector::message_service::Subscription;
using orlix::host::MainThread;
using Clock = std::chrono::steady_clock;

constexpr const char* kRequestChannel = "/DashboardUiService/FrontEndEvent";
constexpr const char* kResponseChannel = "/DashboardUiService/FrontEndResponse";

constexpr int kPublishers = 6;
constexpr int kRequestsPerPublisher = 500;
constexpr int kRequests = kPublishers * kRequestsPerPublisher;
// For the publishing phase, and then for the last answers.
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr auto kAnswerDeadline = std::chrono::seconds(30);

const char* const kAnalysisOptionsReply =
    R"({"result":{"AnalyzeLibraries":true,"ModelReferencesSimulationMode":"All"}})";

// The four kinds of request: own calls run on the main thread ("getAnalysisOptions") and on the
// worker pool ("cancelOperations"), each as a REST request and as an operation.
enum class Kind { RestOptions, OperationOptions, RestCancel, OperationCancel };

struct Planned {
    std::string session;
    bool stable = false;  // the session lives from before the first request to after the last
    Kind kind = Kind::RestOptions;
    bool rest() const { return kind == Kind::RestOptions || kind == Kind::RestCancel; }
    // The reply text of the call (a REST reply's payload, an operation's "payload").
    std::string expectedResult() const {
        return kind == Kind::RestOptions || kind == Kind::OperationOptions
                   ? kAnalysisOptionsReply
                   : (kind == Kind::RestCancel ? R"({"result":true})" : R"({"result":false})");
    }
};

const std::vector<std::string> kStableSessions = {"stable-0", "stable-1"};
const std::vector<std::string> kChurnedSessions = {"churn-0", "churn-1", "churn-2"};

// Request i (messageId i + 1) is fixed by i alone, so replies can be checked against the plan
// without any hand-over between the publishing and the recording threads.
Planned planFor(int index) {
    Planned planned;
    planned.kind = static_cast<Kind>(index % 4);
    const int slot = (index / 4) % 5;
    planned.stable = slot < 2;
    planned.session = planned.stable ? kStableSessions[slot] : kChurnedSessions[slot - 2];
    return planned;
}

std::string requestText(std::uint64_t messageId, const Planned& planned) {
    JsonType payload;
    std::string call;
    switch (planned.kind) {
        case Kind::RestOptions:
        case Kind::OperationOptions:
            call = "getAnalysisOptions";
            payload = {{"projectPath", "/projects/p"}, {"artifactId", "a"}, {"artifactClass", "c"}};
            break;
        case Kind::RestCancel:
            call = "cancelOperations";
            payload = {{"operations", JsonType::array()}};
            break;
        case Kind::OperationCancel:
            // An id that names no operation: the cancellation answers false.
            call = "cancelOperations";
            payload = {{"operations",
                        {"00000000-0000-0000-0000-00000000000" + std::to_string(messageId % 10)}}};
            break;
    }
    const JsonType request = {{"messageId", messageId},      {"session", planned.session},
                              {"serviceClass", "UiService"}, {"REST", planned.rest()},
                              {"serviceCall", call},         {"servicePayload", payload}};
    return request.dump();
}

template <class T>
T getWithin(foundation::spf::Future<T> future, const char* what) {
    if (!future.waitFor(std::chrono::seconds(10))) {
        throw std::runtime_error(std::string("timed out waiting for ") + what);
    }
    return future.get();
}

// Records every reply and "operationResult" event by messageId, checking each against the plan
// on arrival (on the bus's delivery thread).
class Recorder {
  public:
    Recorder()
        : client_(getWithin(connector::message_service::createMessageService("Recorder", {}),
                            "the recorder's bus client"))
        , replies_(kRequests + 1)
        , events_(kRequests + 1)
        , operationIds_(kRequests + 1) {
        replySubscription_ = getWithin(
            client_->subscribe(kResponseChannel, [this](const JsonMessage& m) { onReply(m); }),
            "the reply subscription");
        eventSubscription_ = getWithin(
            client_->subscribe(kRequestChannel, [this](const JsonMessage& m) { onEvent(m); }),
            "the event subscription");
    }
    ~Recorder() {
        eventSubscription_->close();
        replySubscription_->close();
    }

    struct Counts {
        int replies = 0;
        int events = 0;
    };
    Counts countsFor(std::uint64_t id) const {
        std::lock_guard lock(mutex_);
        return {replies_[id], events_[id]};
    }
    int unhandledReplies() const {
        std::lock_guard lock(mutex_);
        return unhandled_;
    }
    std::vector<std::string> problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }

    // Every request has its one reply, and every operation answered with an id its event.
    bool allAnswered() const {
        std::lock_guard lock(mutex_);
        int replies = unhandled_;
        for (int id = 1; id <= kRequests; ++id) {
            replies += replies_[id];
            if (!planFor(id - 1).rest() && replies_[id] > 0 && events_[id] == 0) {
                return false;
            }
        }
        return replies >= kRequests;
    }

  private:
    void problem(const std::string& text) {
        if (problems_.size() < 20) {
            problems_.push_back(text);
        }
    }

    void onReply(const JsonMessage& message) {
        const std::string text = message.text();
        std::lock_guard lock(mutex_);
        try {
            const auto json = JsonType::parse(text);
            const auto id = json.at("messageId").get<std::uint64_t>();
            const auto payload = json.at("payload").get<std::string>();
            const auto error = json.at("error").get<std::string>();
            if (id == 0) {
                if (!payload.empty() || !error.empty()) {
                    problem("not-handled reply with content: " + text);
                }
                ++unhandled_;
                return;
            }
            if (id > static_cast<std::uint64_t>(kRequests)) {
                problem("reply for an id never sent: " + text);
                return;
            }
            ++replies_[id];
            const Planned planned = planFor(static_cast<int>(id - 1));
            if (!error.empty()) {
                problem("error reply: " + text);
            } else if (planned.rest()) {
                if (payload != planned.expectedResult()) {
                    problem("wrong REST payload: " + text);
                }
            } else {
                const auto operation = JsonType::parse(payload);
                if (!operation.is_object() || operation.size() != 1 ||
                    !operation.contains("operationId")) {
                    problem("operation reply without an operation id: " + text);
                } else if (!matchOperationId(id, operation["operationId"].get<std::string>())) {
                    problem("operation reply and event disagree on the id: " + text);
                }
            }
        } catch (const std::exception& e) {
            problem("malformed reply " + text + ": " + e.what());
        }
    }

    void onEvent(const JsonMessage& message) {
        const std::string text = message.text();
        JsonType json;
        try {
            json = JsonType::parse(text);
        } catch (const std::exception&) {
            std::lock_guard lock(mutex_);
            problem("event text is not JSON: " + text);
            return;
        }
        if (!json.is_object() || !json.contains("eventName")) {
            return;  // another front end's request
        }
        std::lock_guard lock(mutex_);
        try {
            if (json["eventName"] != "operationResult") {
                problem("unexpected event: " + text);
                return;
            }
            const auto& payload = json.at("eventPayload");
            const auto id = payload.at("messageId").get<std::uint64_t>();
            if (id == 0 || id > static_cast<std::uint64_t>(kRequests)) {
                problem("operation event for an id never sent: " + text);
                return;
            }
            ++events_[id];
            const Planned planned = planFor(static_cast<int>(id - 1));
            if (planned.rest()) {
                problem("operation event for a REST request: " + text);
            }
            if (payload.contains("error") ||
                payload.value("payload", "") != planned.expectedResult() ||
                payload.value("projectPath", "-") != "") {
                problem("wrong operation event: " + text);
            }
            if (!matchOperationId(id, payload.at("operationId").get<std::string>())) {
                problem("operation reply and event disagree on the id: " + text);
            }
        } catch (const std::exception& e) {
            problem("malformed event " + text + ": " + e.what());
        }
    }

    // Reply and event may arrive in either order; whichever comes second compares.
    bool matchOperationId(std::uint64_t id, const std::string& operationId) {
        auto& known = operationIds_[id];
        if (known.empty()) {
            known = operationId;
            return operationId.size() == 36;
        }
        return known == operationId;
    }

    std::shared_ptr<MessageService> client_;
    std::shared_ptr<Subscription> replySubscription_;
    std::shared_ptr<Subscription> eventSubscription_;

    mutable std::mutex mutex_;
    std::vector<int> replies_;
    std::vector<int> events_;
    std::vector<std::string> operationIds_;
    int unhandled_ = 0;
    std::vector<std::string> problems_;
};

std::shared_ptr<dashboard::UiService> makeSession(const std::string& session) {
    auto service = std::make_shared<dashboard::UiService>(session);
    service->init();
    return service;
}

class UiServiceConcurrencyTest : public orlix::testing::HostTest {};

TEST_F(UiServiceConcurrencyTest, RequestsOfManyThreadsWhileSessionsComeAndGo) {
    auto recorder = std::make_unique<Recorder>();

    std::vector<std::shared_ptr<dashboard::UiService>> stable;
    for (const auto& session : kStableSessions) {
        stable.push_back(makeSession(session));
    }
    std::vector<std::shared_ptr<dashboard::UiService>> churned;
    for (const auto& session : kChurnedSessions) {
        churned.push_back(makeSession(session));
    }

    std::atomic<int> nextRequest{0};
    std::atomic<int> publishersDone{0};
    std::mutex failuresMutex;
    std::vector<std::string> publishFailures;

    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&, p] {
            try {
                const auto client = getWithin(connector::message_service::createMessageService(
                                                  "FrontEnd-" + std::to_string(p), {}),
                                              "a publisher's bus client");
                for (int i = nextRequest.fetch_add(1); i < kRequests;
                     i = nextRequest.fetch_add(1)) {
                    const auto id = static_cast<std::uint64_t>(i) + 1;
                    // Waiting for the delivery keeps the bus's queue short without pacing.
                    getWithin(client->publish(kRequestChannel, connector::common::DataBuffer(
                                                                   requestText(id, planFor(i)))),
                              "the delivery of a request");
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(failuresMutex);
                publishFailures.emplace_back(e.what());
            }
            ++publishersDone;
            MainThread::instance().wake();
        });
    }

    // The main thread runs the own calls and, between them, replaces one churned session at a
    // time (same session text, so a later request may be answered by its successor).
    auto& mainThread = MainThread::instance();
    const auto deadline = Clock::now() + kDeadline;
    std::size_t replaced = 0;
    while (publishersDone.load() < kPublishers && Clock::now() < deadline) {
        mainThread.runUntil([] { return false; }, Clock::now() + std::chrono::milliseconds(1));
        auto& slot = churned[replaced % churned.size()];
        slot.reset();  // destroyed while its requests may be in flight
        slot = makeSession(kChurnedSessions[replaced % churned.size()]);
        ++replaced;
    }
    for (auto& thread : publishers) {
        thread.join();
    }
    churned.clear();

    const bool answered = orlix::testing::pumpUntil([&] { return recorder->allAnswered(); },
                                                    "a reply to every request", kAnswerDeadline);
    // Late duplicates would show up now.
    orlix::testing::pumpFor(std::chrono::milliseconds(50));

    EXPECT_TRUE(publishFailures.empty()) << publishFailures.front();
    EXPECT_GT(replaced, 0u) << "no session was replaced while requests were in flight";
    for (const auto& text : recorder->problems()) {
        ADD_FAILURE() << text;
    }

    int answeredByChurned = 0;
    std::ostringstream missing;
    int missingCount = 0;
    for (int i = 0; i < kRequests; ++i) {
        const auto id = static_cast<std::uint64_t>(i) + 1;
        const Planned planned = planFor(i);
        const auto counts = recorder->countsFor(id);
        if (planned.stable) {
            if (counts.replies != 1 || (!planned.rest() && counts.events != 1)) {
                if (++missingCount <= 10) {
                    missing << "\n  messageId " << id << " of " << planned.session << ": "
                            << counts.replies << " replies, " << counts.events << " events";
                }
            }
        } else {
            EXPECT_LE(counts.replies, 1) << "messageId " << id << " answered twice";
            EXPECT_EQ(counts.events, planned.rest() ? 0 : counts.replies)
                << "messageId " << id << ": one operation event per operation answered";
            answeredByChurned += counts.replies;
        }
        if (planned.rest()) {
            EXPECT_EQ(counts.events, 0) << "messageId " << id;
        }
    }
    EXPECT_EQ(missingCount, 0) << "requests of live sessions not answered exactly once:"
                               << missing.str();

    // Nothing lost, nothing doubled: each churned request is answered by its session or as not
    // handled.
    const int churnedRequests = kRequests - kRequests / 5 * 2;
    EXPECT_EQ(answeredByChurned + recorder->unhandledReplies(), churnedRequests);
    EXPECT_TRUE(answered);
    RecordProperty("sessionsReplaced", static_cast<int>(replaced));
    RecordProperty("answeredAsNotHandled", recorder->unhandledReplies());

    stable.clear();
    recorder.reset();
    EXPECT_EQ(dashboard::FrontEndMessageService::instance(), nullptr)
        << "the last session released the message service";
}

}  // namespace
