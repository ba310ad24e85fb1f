/*
 * Checks that a secret put on the system clipboard goes away after its delay, on request, with its
 * owner and when the event loop ends, while a later copy by anyone else stays. The tests write
 * through Clipboard and read back through Qt's clipboard, which is shared by the whole process, so
 * they clear it at their end lest text leak into the next test. Delays pass on a VirtualScheduler
 * that moves when advance() is called; the quit test runs the real event loop around a whole
 * AppModel instead.
 */
#include "app/platform/Clipboard.h"
#include "ModelTestSupport.h"
#include "VirtualTime.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace std::chrono_literals;

namespace {

// mimeData() may be null when the clipboard holds nothing. That reads as an empty string here, so
// a cleared clipboard and one without data look the same to the checks.
QString clipboardText()
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return data ? data->text() : QString();
}

class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override { QGuiApplication::clipboard()->clear(); }
    void TearDown() override { QGuiApplication::clipboard()->clear(); }

    test::VirtualScheduler scheduler;
    // Declared after the scheduler it is built from: members are destroyed in reverse order, so
    // the scheduler exists for the clipboard's whole life.
    Clipboard clipboard { scheduler };
    const QString key = QStringLiteral("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ");
};

} // namespace

TEST_F(ClipboardTest, SecretIsMarkedForClipboardManagersAndClearedAfterTheDelay)
{
    clipboard.copySecret(key, 120);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), key);
    EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArrayLiteral("secret"));

    // 119999 ms + 1 ms = 120 s, which pins the clearing to the exact delay handed to copySecret().
    scheduler.advance(119999ms);
    EXPECT_EQ(clipboardText(), key);
    scheduler.advance(1ms);
    EXPECT_TRUE(clipboardText().isEmpty());
}

TEST_F(ClipboardTest, ACopyByAnotherProgramMeanwhileIsKept)
{
    clipboard.copySecret(key);
    scheduler.advance(30s);
    QGuiApplication::clipboard()->setText(QStringLiteral("Einkaufsliste"));
    // By now 150 s have passed since the copy, so the clearing that was due has had its turn and
    // must have spared the other text.
    scheduler.advance(120s);
    EXPECT_EQ(clipboardText(), QStringLiteral("Einkaufsliste"));

    // Even the same text copied again by someone else is theirs now.
    clipboard.copySecret(key);
    QGuiApplication::clipboard()->setText(key);
    scheduler.advance(120s);
    EXPECT_EQ(clipboardText(), key);
}

TEST_F(ClipboardTest, ASecondCopyRestartsTheDelay)
{
    clipboard.copySecret(key);
    scheduler.advance(60s);
    clipboard.copySecret(key);
    scheduler.advance(60s); // the first copy's time is up, the second's is not
    EXPECT_EQ(clipboardText(), key);
    scheduler.advance(60s);
    EXPECT_TRUE(clipboardText().isEmpty());
    // The first copy's timer may not stay queued, or it could fire into a later copy.
    EXPECT_EQ(scheduler.pending(), 0u);
}

// The application quits as closing its window makes it: the event loop ends
// and aboutToQuit runs while the model still exists, before the platform
// hands the clipboard over to a clipboard manager that would keep it.
TEST(ClipboardQuit, QuittingTakesTheModelsSecretOffTheClipboardButLeavesAnotherCopy)
{
    const QString key = QStringLiteral("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ");
    test::ModelRig rig;
    AppModel model(rig.services());
    auto quit = [] {
        // quit() has no effect before exec() has started, so it is queued to run as the loop's
        // first work.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
    };

    model.clipboard().copySecret(key, 120);
    QGuiApplication::clipboard()->setText(QStringLiteral("Einkaufsliste"));
    quit();
    EXPECT_EQ(clipboardText(), QStringLiteral("Einkaufsliste"));

    model.clipboard().copySecret(key, 120);
    // Without this check, an empty clipboard after quitting could also mean that the copy never
    // arrived.
    ASSERT_EQ(clipboardText(), key);
    quit();
    EXPECT_TRUE(clipboardText().isEmpty());
    QGuiApplication::clipboard()->clear();
}

TEST(ClipboardOwner, OurSecretLeavesWhenAskedOrWhenTheOwnerGoesButAnotherCopyStays)
{
    test::VirtualScheduler scheduler;
    const QString key = QStringLiteral("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ");
    QGuiApplication::clipboard()->clear();
    {
        // An owner that goes takes its secret with it.
        Clipboard owner(scheduler);
        owner.copySecret(key);
    }
    EXPECT_TRUE(clipboardText().isEmpty());

    Clipboard clipboard(scheduler);
    clipboard.copySecret(key);
    clipboard.clearIfOurs();
    EXPECT_TRUE(clipboardText().isEmpty());

    clipboard.copySecret(key);
    QGuiApplication::clipboard()->setText(QStringLiteral("Einkaufsliste"));
    clipboard.clearIfOurs();
    EXPECT_EQ(clipboardText(), QStringLiteral("Einkaufsliste"));
    scheduler.advance(120s);
    EXPECT_EQ(clipboardText(), QStringLiteral("Einkaufsliste"));
    QGuiApplication::clipboard()->clear();
}
