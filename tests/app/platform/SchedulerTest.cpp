/*
 * Checks two schedulers that share the same after() call: one driven by the real event loop, one
 * whose time stands still until advance(). The virtual one also moves a ManualClock along, so that
 * dates and timers agree.
 */
#include "app/platform/Scheduler.h"
#include "VirtualTime.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace std::chrono_literals;

TEST(Scheduler, TimerSchedulerRunsOnceAndHonoursCancelAndContext)
{
    TimerScheduler scheduler;
    QObject context;
    // The weights tell the callbacks apart: a total of 101 would mean the cancelled one ran, 1001
    // the one whose context was deleted.
    int ran = 0;
    QEventLoop loop;
    scheduler.after(0ms, &context, [&] { ++ran; loop.quit(); });
    const auto cancelled = scheduler.after(0ms, &context, [&] { ran += 100; });
    scheduler.cancel(cancelled);
    auto* gone = new QObject;
    scheduler.after(0ms, gone, [&] { ran += 1000; });
    delete gone;
    loop.exec();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 1);
}

TEST(Scheduler, VirtualSchedulerRunsInDueOrderAndMovesTheClock)
{
    test::ManualClock clock;
    const QDateTime start = clock.now();
    test::VirtualScheduler scheduler(&clock);
    QStringList order;
    scheduler.after(60s, nullptr, [&] { order << "b"; });
    scheduler.after(8s, nullptr, [&] {
        order << "a";
        scheduler.after(8s, nullptr, [&] { order << "a2"; });
    });
    // "a" runs at 8 s and queues "a2" for 16 s. Both fall within this one advance, so work added
    // on the way must run too, at times counted from 8 s and not from 59 s.
    scheduler.advance(59s);
    EXPECT_EQ(order, (QStringList {"a", "a2"}));
    scheduler.advance(1s);
    EXPECT_EQ(order, (QStringList {"a", "a2", "b"}));
    EXPECT_EQ(start.msecsTo(clock.now()), 60000);
    EXPECT_EQ(scheduler.pending(), 0u);
}
