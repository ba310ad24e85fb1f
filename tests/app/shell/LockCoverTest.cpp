// While the archive is locked nothing of it is seen or used outside the lock
// screen: sheets wait, other windows hide, and their menu entries are off.
#include "AccountFixture.h"
#include "WidgetTestSupport.h"

#include "app/employer/JoinSheet.h"
#include "app/onboarding/PairingRequestSheet.h"
#include "app/platform/PasswordDialog.h"
#include "app/platform/WidgetDialogs.h"
#include "app/settings/SecuritySettings.h"
#include "app/settings/SettingsView.h"
#include "app/shell/MainWindow.h"
#include "kit/crypto/RecoveryKey.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

template <typename T>
T* sheet(QWidget& window)
{
    const QList<T*> found = window.findChildren<T*>();
    return found.isEmpty() ? nullptr : found.first();
}

// The one dialog of the application's own, shown or not.
QDialog* applicationDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget))
            return dialog;
    }
    return nullptr;
}

QPushButton* buttonLabelled(QWidget* dialog, const QString& text)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Lets shows and hides queued by the last change run.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

class LockCoverTest : public AccountTest {
protected:
    std::unique_ptr<AppModel> lockedModel()
    {
        (void)createAccount();
        m_rig.settings.setValue(QStringLiteral("lock.enabled"), true);
        // The lock screen asks at once; the owner is not there yet.
        m_rig.authenticator.answer = false;
        return startedModel();
    }
    void unlock(AppModel& model)
    {
        m_rig.authenticator.answer = true;
        await(model.unlock());
        ASSERT_EQ(model.phase(), AppModel::Phase::ready);
        settle();
    }
};

} // namespace

TEST_F(LockCoverTest, AJoinLinkWhileLockedWaitsForTheUnlockAndEveryOtherWindowHidesMeanwhile)
{
    auto model = lockedModel();
    ASSERT_EQ(model->phase(), AppModel::Phase::locked);
    MainWindow window(model.get());
    window.show();

    // A second start hands over an invitation: it waits in the model only.
    const QString link = QStringLiteral("kestrovalen://join?s=%1&t=abc_zutritt")
                             .arg(QString::fromLatin1(QUrl::toPercentEncoding(m_server.baseUrl())));
    model->open(link);
    settle();
    ASSERT_TRUE(model->pendingJoin());
    EXPECT_FALSE(sheet<JoinSheet>(window));
    EXPECT_FALSE(action(window, QStringLiteral("Einstellungen …"))->isEnabled());

    unlock(*model);
    JoinSheet* join = sheet<JoinSheet>(window);
    ASSERT_TRUE(join);
    EXPECT_TRUE(join->isVisible());
    EXPECT_TRUE(action(window, QStringLiteral("Einstellungen …"))->isEnabled());

    // Open when the lock comes: the settings with a revealed key, a device's
    // pairing request, the invitation, a dialog of the application.
    SettingsView settings(model.get());
    settings.show();
    settings.tabs()->setCurrentWidget(settings.securitySettings());
    settings.securitySettings()->preview(RecoveryKey());
    ASSERT_TRUE(settings.securitySettings()->isKeyShown());
    model->setPairingRequest(PairingRequest {QStringLiteral("p1"), QStringLiteral("Laptop"), QStringLiteral("AAAA"), {}});
    settle();
    PairingRequestSheet* pairing = sheet<PairingRequestSheet>(window);
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(pairing->isVisible());
    QDialog note;
    note.show();

    m_rig.authenticator.answer = false;
    model->lockNow();
    settle();
    EXPECT_FALSE(settings.isVisible());
    EXPECT_FALSE(join->isVisible());
    EXPECT_FALSE(pairing->isVisible());
    EXPECT_FALSE(note.isVisible());
    EXPECT_FALSE(settings.securitySettings()->isKeyShown());
    EXPECT_FALSE(action(window, QStringLiteral("Einstellungen …"))->isEnabled());
    EXPECT_TRUE(window.isVisible());
    // One that opens while locked waits too.
    QDialog late;
    late.show();
    settle();
    EXPECT_FALSE(late.isVisible());

    unlock(*model);
    EXPECT_TRUE(settings.isVisible());
    EXPECT_TRUE(join->isVisible());
    EXPECT_TRUE(pairing->isVisible());
    EXPECT_TRUE(note.isVisible());
    EXPECT_TRUE(late.isVisible());
    // The key is not back: it needs the owner again.
    EXPECT_FALSE(settings.securitySettings()->isKeyShown());
}

TEST_F(LockCoverTest, LockingIsOfferedTheMomentTheLockIsSwitchedOn)
{
    (void)createAccount();
    auto model = startedModel();
    ASSERT_EQ(model->phase(), AppModel::Phase::ready);
    MainWindow window(model.get());
    SettingsView settings(model.get());
    QAction* lock = action(window, QStringLiteral("Sperren"));
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->isEnabled());
    // Off: the entry says where to switch it on.
    EXPECT_TRUE(lock->toolTip().contains(QStringLiteral("Einstellungen"))) << lock->toolTip().toStdString();
    EXPECT_TRUE(lock->toolTip().contains(QStringLiteral("„Sicherheit“")));

    // Switched on in the security tab, no menu opened: Ctrl+Shift+L works at once.
    auto* toggle = settings.securitySettings()->findChild<QCheckBox*>(QStringLiteral("lockToggle"));
    ASSERT_TRUE(toggle);
    toggle->click();
    EXPECT_TRUE(lock->isEnabled());
    EXPECT_FALSE(lock->toolTip().contains(QStringLiteral("Einstellungen")));
    lock->trigger();
    EXPECT_EQ(model->phase(), AppModel::Phase::locked);

    m_rig.authenticator.answer = true;
    await(model->unlock());
    toggle->click();
    EXPECT_FALSE(lock->isEnabled());
    EXPECT_FALSE(m_rig.settings.value(QStringLiteral("lock.enabled")).toBool());
}

// Every dialog of the application waits in it for its answer. The lock hides
// it without answering: it comes back unchanged after the unlock, and the
// answer given then is the one its caller gets. Each step below runs on its
// own turn of the dialog's wait, so a wait that the hide ended shows at once.
TEST_F(LockCoverTest, ADialogWaitingWhenTheLockComesGetsItsAnswerAfterTheUnlock)
{
    auto model = lockedModel();
    MainWindow window(model.get());
    window.show();
    unlock(*model);
    WidgetDialogs dialogs(&window);

    // Runs `ask` while the lock comes and goes; `answer` then answers the
    // dialog. Gives how many steps ran before `ask` returned.
    auto throughTheLock = [&](bool lockedFirst, const std::function<void()>& ask,
                              const std::function<void(QDialog*)>& answer) {
        QPointer<QDialog> open;
        const QList<std::function<void()>> steps {
            [&] {
                // The lock screen asks at once; nobody answers yet.
                m_rig.authenticator.answer = false;
                if (!lockedFirst) {
                    open = applicationDialog();
                    ASSERT_TRUE(open && open->isVisible());
                    model->lockNow();
                }
            },
            [&] {
                settle();
                open = applicationDialog();
                ASSERT_TRUE(open);
                EXPECT_FALSE(open->isVisible());
                unlock(*model);
            },
            [&] {
                ASSERT_TRUE(open);
                EXPECT_TRUE(open->isVisible());
                EXPECT_EQ(QApplication::activeModalWidget(), open.data());
                answer(open);
            },
        };
        if (lockedFirst) {
            m_rig.authenticator.answer = false;
            model->lockNow();
            settle();
        }
        int ran = 0;
        QObject turns;
        std::function<void()> next = [&] {
            steps[ran++]();
            if (HasFailure()) {
                // Ends the wait rather than hang in it.
                if (QDialog* dialog = applicationDialog())
                    dialog->reject();
                return;
            }
            if (ran < steps.size())
                QTimer::singleShot(0, &turns, next);
        };
        QTimer::singleShot(0, &turns, next);
        ask();
        return ran;
    };

    bool confirmed = false;
    EXPECT_EQ(throughTheLock(false,
        [&] { confirmed = dialogs.confirm(QStringLiteral("Dokument löschen?"), QStringLiteral("Rechnung"),
                                          QStringLiteral("Löschen"), true); },
        [](QDialog* box) {
            EXPECT_EQ(static_cast<QMessageBox*>(box)->text(), QStringLiteral("Dokument löschen?"));
            buttonLabelled(box, QStringLiteral("Löschen"))->click();
        }), 3);
    EXPECT_TRUE(confirmed);

    QTemporaryDir folder;
    std::optional<QString> target;
    EXPECT_EQ(throughTheLock(false,
        [&] { target = dialogs.saveFile(QStringLiteral("Archiv exportieren"), QStringLiteral("Kestrovalen.kestrovalen"),
                                        QString(), QString()); },
        [&](QDialog* panel) {
            static_cast<QFileDialog*>(panel)->setDirectory(folder.path());
            QMetaObject::invokeMethod(panel, "accept");
        }), 3);
    EXPECT_EQ(target, folder.filePath(QStringLiteral("Kestrovalen.kestrovalen")));

    // A message that arrives while locked waits as well, for its "OK".
    EXPECT_EQ(throughTheLock(true,
        [&] { dialogs.inform(QStringLiteral("Archiv"), QStringLiteral("12 Dokumente exportiert.")); },
        [](QDialog* box) { static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click(); }), 3);
}

// The password prompt leaves the lock screen's heading in view, on a laptop's
// screen too: it opens below the words, not over them.
TEST_F(LockCoverTest, ThePromptLeavesTheHeadingInView)
{
    auto model = lockedModel();
    ASSERT_EQ(model->phase(), AppModel::Phase::locked);
    MainWindow window(model.get());
    window.show();
    settle();
    QLabel* heading = nullptr;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("Kestrovalen ist gesperrt"))
            heading = label;
    }
    ASSERT_NE(heading, nullptr);
    ASSERT_TRUE(heading->isVisible());
    PasswordDialog prompt;
    prompt.show();
    settle();
    const QRect headingArea(heading->mapToGlobal(QPoint(0, 0)), heading->size());
    EXPECT_FALSE(prompt.frameGeometry().intersects(headingArea))
        << prompt.frameGeometry().y() << " below " << headingArea.bottom();
    EXPECT_TRUE(window.screen()->availableGeometry().contains(prompt.frameGeometry()));
    prompt.hide();
}
