// The numbers of the host's questions and which answer to each goes on: the first to a question
// still kept, and nothing else, however the answers come.
#include <gtest/gtest.h>

#include "bridge/dashboard/QuestionLedger.hpp"

namespace {

using orlix::bridge::QuestionLedger;

TEST(QuestionLedgerTest, OnlyTheFirstAnswerToAKeptQuestionGoesOn) {
    QuestionLedger ledger(3);
    EXPECT_EQ(ledger.ask(), 1u);
    EXPECT_EQ(ledger.ask(), 2u);
    EXPECT_TRUE(ledger.takeAnswer(2)) << "answers may come out of order";
    EXPECT_FALSE(ledger.takeAnswer(2)) << "a second tab's answer";
    EXPECT_FALSE(ledger.takeAnswer(0));
    EXPECT_FALSE(ledger.takeAnswer(3)) << "not asked yet";
    EXPECT_TRUE(ledger.takeAnswer(1));
    EXPECT_FALSE(ledger.takeAnswer(1));

    // Past the bound the oldest unanswered question is forgotten: its answers all stay back.
    for (std::uint64_t expected = 3; expected <= 6; ++expected) {
        EXPECT_EQ(ledger.ask(), expected);
    }
    EXPECT_FALSE(ledger.takeAnswer(3));
    for (std::uint64_t kept = 4; kept <= 6; ++kept) {
        EXPECT_TRUE(ledger.takeAnswer(kept)) << kept;
    }
    EXPECT_EQ(ledger.ask(), 7u) << "numbers never repeat";
    EXPECT_TRUE(ledger.takeAnswer(7));
}

}  // namespace
