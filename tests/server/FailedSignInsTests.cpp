#include "server/FailedSignIns.h"

#include <gtest/gtest.h>

#include <string>

using kestrovalen::server::FailedSignIns;

namespace {

constexpr int allowed = 3;
constexpr int64_t window = 60'000;

void fail(FailedSignIns& failures, const std::string& email, int64_t now, int times = 1)
{
    for (int i = 0; i < times; ++i)
        failures.record(email, now);
}

} // namespace

// A thousand made-up addresses, far past the capacity, push out only each
// other: the owner's lock holds, and so does one the flood itself earned.
TEST(FailedSignIns, AFloodOfNewAddressesLiftsNoLock)
{
    FailedSignIns failures(allowed, window, 100);
    int64_t now = 1;
    fail(failures, "owner@example.org", now, allowed);
    ASSERT_TRUE(failures.blocked("owner@example.org", now));
    for (int i = 0; i < 1000; ++i) {
        fail(failures, "made-up-" + std::to_string(i) + "@example.org", ++now);
        if (i == 500)
            fail(failures, "guessed@example.org", now, allowed);
    }
    EXPECT_TRUE(failures.blocked("owner@example.org", now));
    EXPECT_TRUE(failures.blocked("guessed@example.org", now));
    // Counting still works for a new address once the flood is over.
    fail(failures, "late@example.org", ++now, allowed);
    EXPECT_TRUE(failures.blocked("late@example.org", now));
    // Every lock ends with its window.
    EXPECT_FALSE(failures.blocked("owner@example.org", 1 + window));
}

// Unlocked addresses give way by their latest failure, not their first.
TEST(FailedSignIns, TheLeastRecentUnlockedAddressGivesWayFirst)
{
    FailedSignIns failures(allowed, window, 3);
    fail(failures, "old@example.org", 1);
    fail(failures, "middle@example.org", 2);
    fail(failures, "third@example.org", 3);
    fail(failures, "old@example.org", 4);
    fail(failures, "new@example.org", 5);
    fail(failures, "old@example.org", 6);
    EXPECT_TRUE(failures.blocked("old@example.org", 6)) << "its earlier failures were kept";
    fail(failures, "middle@example.org", 7, allowed - 1);
    EXPECT_FALSE(failures.blocked("middle@example.org", 7)) << "it gave way and counts from the start";
    EXPECT_TRUE(failures.blocked("old@example.org", 7));
}

// With every place held by a live lock a new address is not counted; a lock
// whose window has passed makes room again, and a window that passed starts
// the count over.
TEST(FailedSignIns, FullOfLiveLocksKeepsThemAndRunOutLocksMakeRoom)
{
    FailedSignIns failures(allowed, window, 2);
    fail(failures, "a@example.org", 1, allowed);
    fail(failures, "b@example.org", 2, allowed);
    fail(failures, "c@example.org", 3, allowed);
    EXPECT_TRUE(failures.blocked("a@example.org", 3));
    EXPECT_TRUE(failures.blocked("b@example.org", 3));
    EXPECT_FALSE(failures.blocked("c@example.org", 3));

    const int64_t later = 1 + window;
    fail(failures, "c@example.org", later, allowed);
    EXPECT_TRUE(failures.blocked("c@example.org", later)) << "a's run-out lock made room";
    EXPECT_TRUE(failures.blocked("b@example.org", later));

    fail(failures, "b@example.org", 2 + window);
    EXPECT_FALSE(failures.blocked("b@example.org", 2 + window)) << "a new window counts from one";
    failures.clear("c@example.org");
    EXPECT_FALSE(failures.blocked("c@example.org", later));
}
