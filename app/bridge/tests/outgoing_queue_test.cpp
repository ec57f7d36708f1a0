// The queue of messages waiting for a page: what each way of taking them out takes, and that
// its byte count is always the bytes of what it holds.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bayeux/OutgoingQueue.hpp"

namespace orlix::bridge {
namespace {

using Kind = Outgoing::Kind;

// "d1" a delivery, "o1" a delivery that is the page's own, "r1" a reply, "c1" a connect reply;
// each message's text is its name padded to `bytes` bytes.
Outgoing message(const std::string& name, std::size_t bytes = 10) {
    const Kind kind = name[0] == 'r'   ? Kind::Reply
                      : name[0] == 'c' ? Kind::ConnectReply
                                       : Kind::Delivery;
    std::string text = name;
    text.resize(std::max(bytes, name.size()), '.');
    return {std::make_shared<const std::string>(text), kind, name[0] == 'o'};
}

OutgoingQueue queueOf(const std::vector<std::string>& names) {
    OutgoingQueue queue;
    for (const auto& name : names) {
        queue.push(message(name));
    }
    return queue;
}

std::vector<std::string> namesOf(const OutgoingQueue& queue) {
    std::vector<std::string> names;
    for (const auto& item : queue) {
        names.push_back(item.text->substr(0, item.text->find('.')));
    }
    return names;
}

std::size_t bytesHeld(const OutgoingQueue& queue) {
    std::size_t bytes = 0;
    for (const auto& item : queue) {
        bytes += item.text->size();
    }
    return bytes;
}

TEST(OutgoingQueueTest, EachWayOfTakingMessagesOutKeepsTheCount) {
    struct Row {
        const char* name;
        std::vector<std::string> queued;
        std::function<void(OutgoingQueue& queue, OutgoingQueue& taken)> take;
        std::vector<std::string> left;
        std::vector<std::string> taken;
    };
    const auto deliveriesHold = [](const Outgoing& item) { return item.kind == Kind::Delivery; };
    const Row rows[] = {
        {"by budget: whole messages until the budget is reached",
         {"d1", "d2", "d3"},
         [](OutgoingQueue& queue, OutgoingQueue& taken) { queue.takeByBudget(taken, 15, nullptr); },
         {"d3"},
         {"d1", "d2"}},
        {"by budget: a batch is not parted from what ends it",
         {"d1", "d2", "c1", "d3"},
         [&](OutgoingQueue& queue, OutgoingQueue& taken) {
             queue.takeByBudget(taken, 1, deliveriesHold);
         },
         {"d3"},
         {"d1", "d2", "c1"}},
        {"by budget: at most what there is",
         {"d1"},
         [](OutgoingQueue& queue, OutgoingQueue& taken) {
             queue.takeByBudget(taken, 1000, nullptr);
         },
         {},
         {"d1"}},
        {"by positions: those, in order; the rest keep theirs",
         {"r1", "d1", "r2", "c1"},
         [](OutgoingQueue& queue, OutgoingQueue& taken) {
             queue.takeAt(taken, {0, 2});
         },
         {"d1", "c1"},
         {"r1", "r2"}},
        {"the front written",
         {"d1", "d2", "d3"},
         [](OutgoingQueue& queue, OutgoingQueue&) { queue.dropFront(2); },
         {"d3"},
         {}},
        {"all but the page's own, behind the frame in flight",
         {"d1", "o1", "d2", "r1", "d3", "c1"},
         [](OutgoingQueue& queue, OutgoingQueue&) { queue.dropAllButOwn(1); },
         {"d1", "o1", "r1", "c1"},
         {}},
        {"the page's own first within a range",
         {"d1", "o1", "r1", "c1", "d2", "r2"},
         [](OutgoingQueue& queue, OutgoingQueue&) { queue.putOwnFirst(0, 3); },
         {"o1", "r1", "d1", "c1", "d2", "r2"},
         {}},
        {"appended",
         {"d1"},
         [](OutgoingQueue& queue, OutgoingQueue&) {
             queue.append(queueOf({"r1", "r2"}));
         },
         {"d1", "r1", "r2"},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto queue = queueOf(row.queued);
        OutgoingQueue taken;
        row.take(queue, taken);
        EXPECT_EQ(namesOf(queue), row.left);
        EXPECT_EQ(namesOf(taken), row.taken);
        EXPECT_EQ(queue.bytes(), bytesHeld(queue));
        EXPECT_EQ(taken.bytes(), bytesHeld(taken));
    }
}

TEST(OutgoingQueueTest, TakingAllEmptiesIt) {
    auto queue = queueOf({"d1", "r1"});
    queue.push(message("d2", 1000));
    EXPECT_EQ(queue.bytes(), 1020u);
    const auto all = queue.takeAll();
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
}

}  // namespace
}  // namespace orlix::bridge
