#include "kit/core/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

using namespace kestrovalen;

// Jobs posted quietly run in order with the others. Each round starts after
// the thread ran dry, so that it is mostly asleep when the quiet job comes:
// waiting for that job, or posting another, has to wake it then, or the test
// hangs.
TEST(WorkerThreadTest, QuietJobsRunOnceWaitedForOrFollowed)
{
    WorkerThread thread;
    std::vector<int> order; // written by the thread only
    for (int round = 0; round < 500; ++round) {
        thread.waitAll();
        order.clear();
        if (round % 2 == 0) {
            const WorkerThread::Ticket quiet = thread.postQuietly([&] { order.push_back(1); });
            thread.waitFor(quiet);
            ASSERT_EQ(order, std::vector<int>({ 1 }));
        } else {
            (void)thread.postQuietly([&] { order.push_back(1); });
            (void)thread.postQuietly([&] { order.push_back(2); });
            (void)thread.post([&] { order.push_back(3); });
            thread.waitAll();
            ASSERT_EQ(order, std::vector<int>({ 1, 2, 3 }));
        }
    }
}

// A failing job does not stop the ones after it; its failure is reported
// once. The destructor runs what is still queued, quiet jobs included.
TEST(WorkerThreadTest, KeepsTheFirstFailureAndRunsEveryJob)
{
    std::atomic<int> ran = 0;
    {
        WorkerThread thread;
        (void)thread.post([] { throw std::runtime_error("first"); });
        (void)thread.post([] { throw std::runtime_error("second"); });
        (void)thread.post([&] { ++ran; });
        thread.waitAll();
        const std::exception_ptr failure = thread.takeFailure();
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "first");
        }
        EXPECT_FALSE(thread.takeFailure());
        (void)thread.postQuietly([&] { ++ran; });
    }
    EXPECT_EQ(ran, 2);
}

// ran() tells without waiting: not while the job is held up, once it is done.
TEST(WorkerThreadTest, RanTellsWhetherAJobIsDone)
{
    WorkerThread thread;
    EXPECT_TRUE(thread.ran(0));
    std::promise<void> release;
    const WorkerThread::Ticket held = thread.post([future = release.get_future().share()] { future.wait(); });
    const WorkerThread::Ticket after = thread.post([] { });
    EXPECT_FALSE(thread.ran(held));
    EXPECT_FALSE(thread.ran(after));
    release.set_value();
    thread.waitFor(after);
    EXPECT_TRUE(thread.ran(held));
    EXPECT_TRUE(thread.ran(after));
}
