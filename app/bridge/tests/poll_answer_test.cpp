// Which of the waiting messages a long-polling request's answer carries, by lane.

#include <gtest/gtest.h>

#include <vector>

#include "bridge/transport/PollAnswer.hpp"
#include "bridge/transport/PollingSocket.hpp"

namespace orlix::bridge {
namespace {

constexpr auto C = PollRole::ConnectAnswer;
constexpr auto R = PollRole::Reply;
constexpr auto D = PollRole::Other;

TEST(PollAnswerTest, EachLaneTakesItsShareOfWhatWaits) {
    struct Row {
        const char* name;
        ResponseLane lane;
        std::vector<PollRole> waiting;
        PollAnswerState state;
        std::vector<std::size_t> chosen;
    };
    const ResponseLane connect{true, true, 0, true};
    const ResponseLane connectBesideAnother{true, true, 0, false};
    const Row rows[] = {
        {"a connect: everything through its answer", connect, {D, R, C, D}, {}, {0, 1, 2}},
        {"a connect while another request is open: the replies stay for it",
         connectBesideAnother,
         {D, R, C},
         {},
         {0, 2}},
        {"a connect not held, its frame handled: what waits", connect, {D, R}, {}, {0, 1}},
        {"a connect not held, its frame not handled yet: it waits",
         {true, false, 0, true},
         {D, R},
         {},
         {}},
        {"a connect held for it after all: it waits", connect, {D}, {true, false}, {}},
        {"another request: as many replies as it sent",
         {false, true, 2, true},
         {R, D, R, R},
         {},
         {0, 2}},
        {"another request short of its replies while more may come: it waits",
         {false, true, 2, true},
         {R, D},
         {false, true},
         {}},
        {"another request short of its replies when none can come: what there is",
         {false, true, 2, true},
         {D, R},
         {},
         {1}},
        {"another request with no reply waiting: it waits", {false, true, 1, true}, {D, C}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(choosePollAnswer(row.lane, row.waiting, row.state), row.chosen);
    }
}

TEST(PollAnswerTest, RepliesWaitOnlyWhenOneIsThere) {
    EXPECT_TRUE(repliesWait({D, R}));
    EXPECT_FALSE(repliesWait({D, C}));
    EXPECT_FALSE(repliesWait({}));
}

}  // namespace
}  // namespace orlix::bridge
