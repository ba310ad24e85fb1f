#include "ModelTestSupport.h"

#include "app/model/Background.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

struct Failure : std::runtime_error {
    Failure()
        : std::runtime_error("failed")
    {
    }
};

QFuture<int> failed()
{
    Answer<int> answer;
    answer.fail(std::make_exception_ptr(Failure()));
    return answer.future();
}

QFuture<int> cancelled()
{
    Answer<int> answer;
    answer.future().cancel();
    answer.finish(1);
    return answer.future();
}

} // namespace

// Work that has ended before its continuation is attached, as on a busy
// machine: the continuation still waits for the event loop, so a caller's
// state set after starting the work holds until then.
TEST(ModelBackground, WorkThatHasAlreadyEndedContinuesFromTheEventLoop)
{
    QObject context;
    int seen = 0;
    QFuture<int> doubled = continueLater(readyFuture(7), &context, [&](int value) {
        seen = value;
        return value * 2;
    });
    EXPECT_EQ(seen, 0);
    await(doubled);
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(doubled.result(), 14);

    QThreadPool pool;
    std::optional<Outcome<int>> outcome;
    inBackground(&context, [] { return 3; }, [&](Outcome<int> done) { outcome = std::move(done); }, &pool);
    pool.waitForDone();
    EXPECT_FALSE(outcome);
    waitUntil([&] { return outcome.has_value(); });
    EXPECT_EQ(outcome->value, 3);

    bool whenDoneRan = false;
    whenDone(readyFuture(), &context, [&] { whenDoneRan = true; });
    EXPECT_FALSE(whenDoneRan);
    waitUntil([&] { return whenDoneRan; });
}

TEST(ModelBackground, NothingContinuesOnceTheContextIsGone)
{
    bool ran = false;
    auto context = std::make_unique<QObject>();
    Answer<int> pending;
    QFuture<void> afterPending = continueLater(pending.future(), context.get(), [&](int) { ran = true; });
    QFuture<void> afterReady = continueLater(readyFuture(1), context.get(), [&](int) { ran = true; });
    context.reset();
    EXPECT_TRUE(afterPending.isCanceled());
    EXPECT_TRUE(afterReady.isCanceled());
    pending.finish(1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

// What a worker reports reaches its object on the GUI thread, and nothing
// does once the object is gone.
TEST(ModelBackground, PostedWorkRunsOnTheGuiThreadWhileItsContextLives)
{
    auto context = std::make_unique<QObject>();
    const QPointer<QObject> watched(context.get());
    int runs = 0;
    QThread* ranOn = nullptr;
    auto report = [&] {
        postWhileAlive(watched, [&](QObject&) {
            ++runs;
            ranOn = QThread::currentThread();
        });
    };
    QtConcurrent::run(report).waitForFinished();
    waitUntil([&] { return runs == 1; });
    EXPECT_EQ(ranOn, QThread::currentThread());

    QtConcurrent::run(report).waitForFinished();
    context.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
}

// As with QFuture::then: a continuation that takes the value runs only on a
// value and passes a failure on; one that takes the future sees the failure;
// a cancel reaches neither; what a continuation throws ends in its future.
TEST(ModelBackground, FailuresAndCancelsPassAsWithThen)
{
    QObject context;
    bool ran = false;
    QFuture<int> onValue = continueLater(failed(), &context, [&](int value) {
        ran = true;
        return value;
    });
    await(onValue);
    EXPECT_FALSE(ran);
    EXPECT_THROW(onValue.waitForFinished(), Failure);

    QFuture<bool> onFuture = continueLater(failed(), &context, [](QFuture<int> done) {
        try {
            done.waitForFinished();
        } catch (const Failure&) {
            return true;
        }
        return false;
    });
    await(onFuture);
    EXPECT_TRUE(onFuture.result());

    QFuture<void> onCancelByValue = continueLater(cancelled(), &context, [&](int) { ran = true; });
    QFuture<void> onCancelByFuture = continueLater(cancelled(), &context, [&](QFuture<int>) { ran = true; });
    await(onCancelByValue);
    await(onCancelByFuture);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(onCancelByValue.isCanceled());
    EXPECT_TRUE(onCancelByFuture.isCanceled());

    QFuture<void> throwing = continueLater(readyFuture(1), &context, [](int) { throw Failure(); });
    await(throwing);
    EXPECT_THROW(throwing.waitForFinished(), Failure);
}
