// Files under way and the drafts they became share one budget: a file waits
// for room while others are under way, and is refused once only drafts
// waiting for review fill it; what goes gives its room back.
#include "app/model/DraftBudget.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kestrovalen;

namespace {

const auto never = [] { return false; };

TEST(DraftBudget, AFileThatDoesNotFitBesideTheDraftsIsRefusedAndFitsOnceTheyGo)
{
    const auto budget = std::make_shared<DraftBudget>(100);
    auto first = budget->take(60, never);
    ASSERT_TRUE(first);
    first->settle(50);
    auto second = budget->take(50, never);
    ASSERT_TRUE(second);
    second->settle(40);
    EXPECT_EQ(budget->held(), 90);
    // Nothing under way makes room: refused, and nothing is taken.
    EXPECT_THROW((void)budget->take(11, never), DraftsFullError);
    EXPECT_THROW((void)second->growTo(51, never), DraftsFullError);
    EXPECT_EQ(budget->held(), 90);
    EXPECT_TRUE(budget->take(10, never));
    EXPECT_EQ(budget->held(), 90);
    first.reset();
    EXPECT_EQ(budget->held(), 40);
    EXPECT_TRUE(budget->take(60, never));
    second.reset();
    // Alone, a file larger than the whole budget is let in: no waiting
    // would make room for it.
    auto large = budget->take(150, never);
    ASSERT_TRUE(large);
    EXPECT_EQ(budget->held(), 150);
    large.reset();
    EXPECT_EQ(budget->held(), 0);
}

TEST(DraftBudget, AFileWaitsForOneUnderWayUntilItSettlesAndStopsWhenAsked)
{
    const auto budget = std::make_shared<DraftBudget>(100);
    auto underWay = budget->take(80, never);
    ASSERT_TRUE(underWay);
    std::shared_ptr<DraftBudget::Share> waited;
    std::thread waiting([&] { waited = budget->take(50, never); });
    // Settled smaller, it leaves room; the waiting file comes in.
    underWay->settle(30);
    waiting.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(budget->held(), 80);

    // One that is told to stop while it waits takes nothing.
    auto another = budget->take(10, never);
    EXPECT_FALSE(budget->take(50, [] { return true; }));
    EXPECT_EQ(budget->held(), 90);
}

} // namespace
