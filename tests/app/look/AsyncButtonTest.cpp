/*
 * Presses an AsyncButton by mouse, key and click() and checks that one press starts its action
 * once and that further presses are ignored until the returned future finishes. Two of the tests
 * keep the promise behind that future, so the button stays busy until they call finish(). The end
 * of a run is awaited through the event loop, because it need not have arrived when finish()
 * returns.
 */
#include "app/look/AsyncButton.h"

#include <QCoreApplication>
#include <QPromise>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace kestrovalen;

TEST(AsyncButton, RunsItsActionOnceUntilItFinishes)
{
    int runs = 0;
    QPromise<void> promise;
    AsyncButton button(QStringLiteral("Mit Fingerabdruck entsperren"), [&] {
        ++runs;
        promise.start();
        return promise.future();
    });
    button.show();
    // Attached before the first press, so it records the change to true as well as the one back to
    // false.
    QSignalSpy running(&button, &AsyncButton::runningChanged);

    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(button.isRunning());
    EXPECT_FALSE(button.isEnabled());
    EXPECT_FALSE(button.icon().isNull()) << "no spinner while running";

    // Presses while running, by mouse or queued as clicks, start nothing.
    QTest::mouseClick(&button, Qt::LeftButton);
    button.click();
    Q_EMIT button.clicked();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);

    promise.finish();
    QTRY_VERIFY_WITH_TIMEOUT(!button.isRunning(), 60000);
    EXPECT_TRUE(button.isEnabled());
    EXPECT_TRUE(button.icon().isNull());
    // One change on, one change off: the ignored presses in between added none. An assertion,
    // since at(0) and at(1) below need both entries.
    ASSERT_EQ(running.count(), 2);
    EXPECT_TRUE(running.at(0).at(0).toBool());
    EXPECT_FALSE(running.at(1).at(0).toBool());

    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(runs, 2);
}

TEST(AsyncButton, AnActionDoneAtOnceStillShowsTheSpinnerAndEndsEnabled)
{
    int runs = 0;
    AsyncButton button(QStringLiteral("Sichern & schließen"), [&] {
        ++runs;
        // The future is finished before the button sees it, yet isRunning() must still hold right
        // after click().
        return QtFuture::makeReadyFuture();
    });
    button.show();
    EXPECT_EQ(button.text(), QStringLiteral("Sichern && schließen")); // shown as written, no mnemonic

    button.click();
    EXPECT_TRUE(button.isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!button.isRunning(), 60000);
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(runs, 1);
}

// Pressed with the focus, as Return presses it, the button keeps the focus
// while it runs, rather than pass it to the next control, and stays inert.
TEST(AsyncButton, AFocusedButtonKeepsTheFocusWhileItRuns)
{
    int runs = 0;
    QPromise<void> promise;
    QWidget window;
    auto* button = new AsyncButton(QStringLiteral("Link erstellen"), [&] {
        ++runs;
        promise.start();
        return promise.future();
    }, &window);
    // A second control that could take the focus if the running button let go of it.
    auto* next = new QPushButton(QStringLiteral("Abbrechen"), &window);
    next->move(0, 40);
    window.show();
    window.activateWindow();
    QCoreApplication::processEvents();
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());

    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_TRUE(button->isRunning());
    EXPECT_TRUE(button->hasFocus());
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(runs, 1);

    promise.finish();
    QTRY_VERIFY_WITH_TIMEOUT(!button->isRunning(), 60000);
    EXPECT_TRUE(button->hasFocus());
    EXPECT_TRUE(button->isEnabled());
}
