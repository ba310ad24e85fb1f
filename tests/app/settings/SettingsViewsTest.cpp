// The settings window's tabs against the real server: the lock settings, the
// recovery key behind authentication, the account's devices, deletion and
// browser access.
#include "AccountFixture.h"
#include "WidgetTestSupport.h"

#include "app/look/AsyncButton.h"
#include "app/onboarding/RecoveryKeyGrid.h"
#include "app/settings/AccountSettings.h"
#include "app/settings/BrowserSection.h"
#include "app/settings/SecuritySettings.h"
#include "app/settings/SettingsView.h"
#include "app/share/SharedLinksSection.h"
#include "app/shell/KeyboardKeeper.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/WebVault.h"
#include "kit/crypto/X25519.h"
#include "kit/network/ServerError.h"
#include "kit/storage/Archive.h"
#include "kit/storage/Accounts.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;

namespace {

// The wait ends when the button reports it is no longer running, or when it has been deleted. A
// button that is not running right after the click passes the first check at once, so this covers
// work that the click itself starts, not work that begins later from the event loop.
void clickAndWait(AsyncButton* button)
{
    // A step that rebuilds the tab takes the button along.
    const QPointer<AsyncButton> clicked(button);
    // The QPointer has to exist before this click, since the handler may delete the button. It
    // turns null on deletion, whereas the raw pointer would dangle in the condition below.
    QTest::mouseClick(button, Qt::LeftButton);
    waitUntil([&] { return !clicked || !clicked->isRunning(); });
}

// The search goes through all descendants and ignores visibility, so a label that is hidden and
// waiting for deletion is counted too. Callers comparing the size or the whole list thereby also
// check that no old label is left over. With no match the list is empty.
QStringList texts(QWidget* parent, const QString& name)
{
    QStringList list;
    for (QLabel* label : parent->findChildren<QLabel*>(name))
        list << label->text();
    return list;
}

// A link as a browser shows it, for the given server, with surrounding blanks.
QString browserLink(const QString& server, const X25519PrivateKey& exchange, const X25519PrivateKey& web)
{
    // The URL-safe alphabet without padding keeps '+', '/' and '=' out of the query, so the keys
    // need no escaping. A 32-byte X25519 key becomes 43 characters.
    auto b64 = [](const QByteArray& key) {
        return QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    // All four values go into one arg() call because it fills the markers in a single pass. The
    // encoded address contains sequences such as "%3A" and "%2F", which chained arg() calls would
    // take for the markers %3 and %2. The id is new on each call, so two links made from the same
    // keys still differ.
    return QStringLiteral("  kestrovalen://webpair?s=%1&id=%2&k=%3&w=%4\n")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(server)),
            QUuid::createUuid().toString(QUuid::WithoutBraces), b64(exchange.publicKey()), b64(web.publicKey()));
}

// The shown one of that name: a rebuilt form's old widgets wait hidden for
// their deletion.
template <typename T>
T* shownChild(QWidget* parent, const QString& name)
{
    // isVisible() needs the ancestors to be shown as well, so nothing is found in a parent that is
    // not on screen. The null result is meant to be used: callers test it to prove that a control
    // is absent.
    for (T* found : parent->findChildren<T*>(name)) {
        if (found->isVisible())
            return found;
    }
    return nullptr;
}

} // namespace

TEST_F(AccountTest, TheWindowHasFourTabsAndAnEmptyAccountFormWithoutAVault)
{
    // The model is built straight on the rig's services and no account is created first, so the
    // window has to cope without a vault.
    AppModel model(m_rig.services());
    SettingsView window(&model);
    window.show();
    QTabWidget* tabs = window.tabs();
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Konto"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Sicherheit"));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("Erinnerung"));
    EXPECT_EQ(tabs->tabText(3), QStringLiteral("Updates"));
    EXPECT_EQ(window.size(), QSize(SettingsView::width, SettingsView::height));
    // Both widgets are looked up and dereferenced, so they have to exist even without an account;
    // the form hides them instead of leaving them out.
    EXPECT_FALSE(child(window.accountSettings(), QStringLiteral("signOut"))->isVisible());
    EXPECT_FALSE(child(window.accountSettings(), QStringLiteral("sharedLinks"))->isVisible());
}

TEST_F(AccountTest, TheSecurityTabWritesTheLockAndShowsTheKeyOnlyToTheAuthenticatedOwner)
{
    const Accounts::Created created = createAccount();
    auto model = startedModel();
    auto tab = std::make_unique<SecuritySettings>(model.get());
    tab->show();

    auto* toggle = child<QCheckBox>(tab.get(), QStringLiteral("lockToggle"));
    auto* picker = child<QComboBox>(tab.get(), QStringLiteral("timeoutPicker"));
    // The lock's password is this computer's, not one for the server, which
    // the same page says asks for none.
    EXPECT_EQ(toggle->text(), QStringLiteral("Kestrovalen mit dem Passwort deines Benutzerkontos sperren"));
    // This list hides the helper function of the same name for the rest of the test. Unlike the
    // helper, it takes labels of every object name.
    QStringList texts;
    for (const QLabel* label : tab->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral(
        "Fragt beim Öffnen und nach Inaktivität nach dem Passwort deines Benutzerkontos auf diesem Computer.")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Kein Passwort beim Server")));
    // contains() on a string list compares whole entries, so the longer "Kein Passwort beim
    // Server" does not trip this check; only a label with exactly the short text would.
    EXPECT_FALSE(texts.contains(QStringLiteral("Kein Passwort")));
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(picker->currentText(), QStringLiteral("5 Minuten"));
    // QCheckBox reacts only over its box and its text. The default click position is the widget's
    // centre, which can miss both when the layout stretches the widget, so the click goes 8 pixels
    // from the left edge at half the height.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
    EXPECT_EQ(m_rig.settings.value(QStringLiteral("lock.enabled")).toBool(), true);
    EXPECT_TRUE(picker->isEnabled());
    picker->setCurrentIndex(3);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user.
    // The test emits it by hand, and index 3 has to arrive in the settings as 15 minutes.
    Q_EMIT picker->activated(3);
    EXPECT_EQ(m_rig.settings.value(QStringLiteral("lock.timeout")).toInt(), 15);
    // A stored delay that is no option selects none and stays as stored.
    m_rig.settings.setValue(QStringLiteral("lock.timeout"), 7);
    // The changed delay is looked at in a tab built after the change. The assignment destroys the
    // old tab together with its children, so the picker is fetched again below and the old toggle
    // pointer must not be used from here on.
    tab = std::make_unique<SecuritySettings>(model.get());
    tab->show();
    picker = child<QComboBox>(tab.get(), QStringLiteral("timeoutPicker"));
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(m_rig.settings.value(QStringLiteral("lock.timeout")).toInt(), 7);

    m_rig.authenticator.answer = false;
    clickAndWait(child<AsyncButton>(tab.get(), QStringLiteral("revealKey")));
    EXPECT_FALSE(tab->isKeyShown());
    EXPECT_EQ(tab->findChild<RecoveryKeyGrid*>(), nullptr);
    // The list holds one entry although the answer was no: the owner was really asked, once, and
    // the refusal is what kept the key hidden. A check of isKeyShown() alone would also pass if
    // the button did nothing.
    EXPECT_EQ(m_rig.authenticator.reasons, QStringList {QStringLiteral("Notfallschlüssel anzeigen")});

    m_rig.authenticator.answer = true;
    clickAndWait(child<AsyncButton>(tab.get(), QStringLiteral("revealKey")));
    ASSERT_TRUE(tab->isKeyShown());
    auto* grid = child<RecoveryKeyGrid>(tab.get(), QStringLiteral("keyGrid"));
    // Joining the blocks with hyphens has to give the displayed form of the key made at creation,
    // which shows that the grid drops, repeats and reorders nothing.
    EXPECT_EQ(grid->blocks().join(u'-'), created.recoveryKey.displayed());
    EXPECT_TRUE(grid->isCompact());

    // Copied for two minutes, then gone from the clipboard.
    QTest::mouseClick(child<QPushButton>(tab.get(), QStringLiteral("copyKey")), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), created.recoveryKey.displayed());
    // The rig's scheduler is moved by hand, so no real time passes. At 119 seconds the key must
    // still be there; 2 more make 121, just past the limit of 120.
    m_rig.scheduler.advance(119s);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), created.recoveryKey.displayed());
    m_rig.scheduler.advance(2s);
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());

    QTest::mouseClick(child<QPushButton>(tab.get(), QStringLiteral("hideKey")), Qt::LeftButton);
    EXPECT_FALSE(tab->isKeyShown());
    // isKeyShown() is expected to change at once, while the reveal button is looked for after a
    // pass of the event loop, so that a form rebuilt from there is in place.
    QCoreApplication::processEvents();
    EXPECT_NE(tab->findChild<AsyncButton*>(QStringLiteral("revealKey")), nullptr);
}

TEST_F(AccountTest, TheAccountTabListsDevicesAndSignsAnotherOneOut)
{
    const Accounts::Created created = createAccount();
    auto model = startedModel();
    // A second device of the same account.
    ServerClient other(QUrl(m_server.baseUrl()));
    (void)other.signIn(AccountKeys(created.recoveryKey), QStringLiteral("Zweitgerät"));

    AccountSettings tab(model.get());
    tab.show();
    // The list comes from the server, so its size is waited for. Two sessions are this computer's
    // own and the one that signed in just above.
    waitUntil([&] { return tab.sessions().size() == 2; });
    QCoreApplication::processEvents();
    // This account was created without a user token, so there is no user, and the two sections
    // checked next stay hidden. The hosted test further down creates one with a token and expects
    // the opposite.
    EXPECT_FALSE(tab.user());
    EXPECT_FALSE(child(&tab, QStringLiteral("sharedLinks"))->isVisible());
    EXPECT_FALSE(child(&tab, QStringLiteral("browserSection"))->isVisible());
    EXPECT_EQ(child<QLabel>(&tab, QStringLiteral("serverAddress"))->text(), model->vault()->record().server.url.toString());
    EXPECT_TRUE(child<QLabel>(&tab, QStringLiteral("storageText"))->text().endsWith(QStringLiteral("10 GB")));
    // Two sessions but one button: the row of this computer offers no revoking. The count is
    // asserted because first() on an empty list is not allowed.
    const QList<AsyncButton*> signOuts = tab.findChildren<AsyncButton*>(QStringLiteral("revokeSession"));
    ASSERT_EQ(signOuts.size(), 1);
    QStringList devices;
    for (QWidget* row : tab.findChildren<QWidget*>(QStringLiteral("session")))
        for (QLabel* label : row->findChildren<QLabel*>())
            devices << label->text();
    EXPECT_TRUE(devices.contains(QStringLiteral("Testrechner (dieser Computer)"))) << devices.join(u'|').toStdString();
    EXPECT_TRUE(devices.contains(QStringLiteral("Zweitgerät")));

    QTest::mouseClick(signOuts.first(), Qt::LeftButton);
    waitUntil([&] { return tab.sessions().size() == 1; });
    EXPECT_TRUE(tab.sessions().first().current);
    // The shorter list shows only what the tab believes. The second client's own request now
    // failing proves that the session was ended on the server.
    EXPECT_THROW((void)other.account(), ServerError);

    // Signing this computer out asks first, then forgets the account here only.
    tab.confirmSignOut();
    waitUntil([&] { return tab.findChild<QMessageBox*>(QStringLiteral("signOutConfirm")) != nullptr; });
    auto* box = child<QMessageBox>(&tab, QStringLiteral("signOutConfirm"));
    EXPECT_EQ(box->text(), QStringLiteral("Von diesem Computer abmelden?"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("Die lokale Kopie wird gelöscht. Hast du deinen Notfallschlüssel? "
                                                     "Ohne ihn kommst du nicht mehr an deine Daten."));
    // Nothing was added to the vault, so nothing would be lost and the box offers no backup. The
    // test with unsent documents below expects this button.
    EXPECT_EQ(box->findChild<QPushButton*>(QStringLiteral("backupAndSignOut")), nullptr);
    QTest::mouseClick(child<QPushButton>(box, QStringLiteral("confirmSignOut")), Qt::LeftButton);
    waitUntil([&] { return !model->vault(); });
    EXPECT_FALSE(Accounts::savedRecord());
    EXPECT_EQ(model->phase(), AppModel::Phase::onboarding);
    ServerClient again(QUrl(m_server.baseUrl()));
    (void)again.signIn(AccountKeys(created.recoveryKey), QStringLiteral("Wieder da"));
    // The account still answers a client that signs in afresh with the same recovery key, so the
    // sign-out did not delete it on the server.
    EXPECT_NO_THROW((void)again.account());
}

TEST_F(AccountTest, WithTheLockOnTheAccountsDangerousStepsAskTheOwnerFirst)
{
    (void)createAccount();
    auto model = startedModel();
    AccountSettings tab(model.get());
    tab.show();
    // One dangerous step as data: the reason the authenticator should record, how to start the
    // step, how to tell that it got through, and how to undo what it opened. Undoing matters
    // because the same step runs four times, and a leftover sheet would make the next check of
    // opened() true too early.
    struct Step {
        const char* reason;
        std::function<void()> press;
        std::function<bool()> opened;
        std::function<void()> close;
    };
    auto sheet = [&](const QString& name) { return tab.findChild<QDialog*>(name); };
    // The name is captured by value because the returned function outlives the argument. Deleting
    // a null pointer does nothing, so closing is fine even after a refusal that opened no sheet.
    auto closeSheet = [&](const QString& name) {
        return [&tab, name] {
            delete tab.findChild<QDialog*>(name);
        };
    };
    // The first three steps show themselves by a named dialog. The export has none inside the tab,
    // so the file name suggested to the save panel is its evidence, and clearing that list is its
    // way of closing.
    const std::vector<Step> steps = {
        {"Von diesem Computer abmelden", [&] { tab.confirmSignOut(); },
         [&] { return sheet(QStringLiteral("signOutConfirm")) != nullptr; }, closeSheet(QStringLiteral("signOutConfirm"))},
        {"Konto löschen", [&] { tab.confirmDelete(); }, [&] { return sheet(QStringLiteral("deleteSheet")) != nullptr; },
         closeSheet(QStringLiteral("deleteSheet"))},
        {"Server wechseln", [&] { tab.moveServer(); }, [&] { return sheet(QStringLiteral("moveServerSheet")) != nullptr; },
         closeSheet(QStringLiteral("moveServerSheet"))},
        {"Archiv exportieren", [&] { QTest::mouseClick(child<QPushButton>(&tab, QStringLiteral("exportArchive")), Qt::LeftButton); },
         [&] { return !m_dialogs.suggested.isEmpty(); }, [&] { m_dialogs.suggested.clear(); }},
    };
    for (const bool lockOn : {true, false}) {
        m_rig.settings.setValue(QStringLiteral("lock.enabled"), lockOn);
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.reason) + (lockOn ? " (lock on)" : " (lock off)"));
            m_rig.authenticator.reasons.clear();
            // Refused or cancelled: nothing opens.
            m_rig.authenticator.answer = false;
            // The authenticator would refuse here in both rounds. With the lock on, that must stop
            // the step; with the lock off it must not matter, since nobody is to be asked, and the
            // step opens all the same.
            step.press();
            runPendingEvents();
            // The sign-out's question comes once what is pending was sent.
            if (lockOn)
                EXPECT_FALSE(step.opened());
            else
                waitUntil(step.opened);
            step.close();
            m_rig.authenticator.answer = true;
            step.press();
            waitUntil(step.opened);
            step.close();
            // Each step is pressed twice, once refused and once allowed. With the lock on that
            // leaves the same reason twice; with it off the list must stay empty.
            const QStringList asked = lockOn ? QStringList {QString::fromUtf8(step.reason), QString::fromUtf8(step.reason)}
                                             : QStringList {};
            EXPECT_EQ(m_rig.authenticator.reasons, asked);
        }
    }
    // Every sheet was closed without being confirmed, so after all these presses the account has
    // to be there still.
    EXPECT_TRUE(model->vault());
}

// The tab is built anew as it loads again after the move sheet: the
// keyboard goes back to the rebuilt "Server wechseln …", as it goes to the
// next device's button when the one it was on signed its device out.
TEST_F(AccountTest, TheKeyboardComesBackToARebuiltControl)
{
    const Accounts::Created created = createAccount();
    auto model = startedModel();
    ServerClient other(QUrl(m_server.baseUrl()));
    (void)other.signIn(AccountKeys(created.recoveryKey), QStringLiteral("Zweitgerät"));
    ServerClient third(QUrl(m_server.baseUrl()));
    (void)third.signIn(AccountKeys(created.recoveryKey), QStringLiteral("Drittgerät"));
    AccountSettings tab(model.get());
    new KeyboardKeeper(&tab);
    int loads = 0;
    // Counting the loads lets the test wait for a rebuild that comes after a given moment, instead
    // of being content with the form already on screen.
    QObject::connect(&tab, &AccountSettings::loaded, &tab, [&] { ++loads; });
    tab.show();
    // QApplication::focusWidget() gives null while no window of the application is active, so the
    // tab is activated before focus is looked at.
    tab.activateWindow();
    QPushButton* move = nullptr;
    // Rows come on screen a moment after the load that built them.
    waitUntil([&] {
        // The pointer is fetched again each time the condition is checked, so when the wait ends
        // it belongs to the form then on screen and not to one replaced in the meantime.
        move = shownChild<QPushButton>(&tab, QStringLiteral("moveServer"));
        return loads > 0 && tab.sessions().size() == 3 && move;
    });
    move->setFocus(Qt::TabFocusReason);
    QTest::keyClick(move, Qt::Key_Space);
    QDialog* sheet = nullptr;
    waitUntil([&] { return (sheet = tab.findChild<QDialog*>(QStringLiteral("moveServerSheet"))) && sheet->isVisible(); });
    sheet->activateWindow();
    runPendingEvents();
    EXPECT_EQ(QApplication::focusWidget(), child<QLineEdit>(sheet, QStringLiteral("moveAddress")));
    // The count is taken before Escape closes the sheet. Taken afterwards, it could already
    // include the reload and the wait would never end.
    const int before = loads;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    waitUntil([&] { return loads > before; });
    runPendingEvents();
    EXPECT_EQ(QApplication::activeWindow(), &tab);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    // The old button may be deleted by now, so its pointer is merely compared and not followed.
    // Without this check, a tab that was not rebuilt at all would pass the next one too.
    EXPECT_NE(focus, move) << "the button the sheet came from was rebuilt";
    EXPECT_EQ(focus, shownChild<QPushButton>(&tab, QStringLiteral("moveServer")));

    // A device signed out takes its row along: the next one's button has the keyboard.
    QList<AsyncButton*> signOuts = tab.findChildren<AsyncButton*>(QStringLiteral("revokeSession"));
    // Buttons of an earlier form can still be children of the tab while hidden. Without them two
    // remain: three sessions less this computer's own.
    signOuts.removeIf([](const QWidget* button) { return !button->isVisible(); });
    ASSERT_EQ(signOuts.size(), 2);
    signOuts.first()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(signOuts.first(), Qt::Key_Space);
    waitUntil([&] { return tab.sessions().size() == 2; });
    runPendingEvents();
    EXPECT_EQ(QApplication::focusWidget(), shownChild<AsyncButton>(&tab, QStringLiteral("revokeSession")));
}

TEST_F(AccountTest, AHostedAccountShowsItsUserAndTheSectionsOfTheAccountService)
{
    (void)createAccount(userToken(m_server));
    auto model = startedModel();
    // The user token reaches the client some time after the start. Opening the tab earlier could
    // load it as an account without a user.
    waitUntil([&] { return model->vault()->client().userToken().has_value(); });
    AccountSettings tab(model.get());
    tab.show();
    waitUntil([&] { return tab.user().has_value(); });
    QCoreApplication::processEvents();
    EXPECT_EQ(child<QLabel>(&tab, QStringLiteral("userName"))->text(), QStringLiteral("Erika"));
    EXPECT_EQ(tab.findChild<QLabel*>(QStringLiteral("unverified")), nullptr);
    EXPECT_TRUE(child(&tab, QStringLiteral("sharedLinks"))->isVisible());
    EXPECT_TRUE(child(&tab, QStringLiteral("browserSection"))->isVisible());
    auto* links = child<SharedLinksSection>(&tab, QStringLiteral("sharedLinks"));
    waitUntil([&] { return links->isLoaded(); });
    EXPECT_EQ(texts(links, QStringLiteral("noLinks")).size(), 1);

    KestrovalenUser nameless;
    nameless.email = QStringLiteral("zoe@example.org");
    EXPECT_EQ(AccountSettings::displayName(nameless), QStringLiteral("zoe@example.org"));
    EXPECT_EQ(AccountSettings::initial(nameless), QStringLiteral("Z"));
}

TEST_F(AccountTest, DeletionNeedsTheExactWordAndAFailedOneKeepsTheAccountAndTheWordIsNotKept)
{
    (void)createAccount();
    auto model = startedModel();
    AccountSettings tab(model.get());
    tab.show();
    // The sheet opens once the owner check has answered, from the event loop.
    auto openSheet = [&] {
        // Finding the sheet is not enough: it first has to learn what exists only on this
        // computer. Waiting for that as well keeps a late answer from changing the sheet while a
        // test works on it.
        tab.confirmDelete();
        waitUntil([&] { return tab.findChild<DeleteAccountSheet*>(QStringLiteral("deleteSheet")) != nullptr; });
        auto* sheet = child<DeleteAccountSheet>(&tab, QStringLiteral("deleteSheet"));
        waitUntil([&] { return sheet->knowsLocalOnly(); });
        return sheet;
    };

    DeleteAccountSheet* sheet = openSheet();
    auto* field = child<QLineEdit>(sheet, QStringLiteral("deleteText"));
    auto* confirm = child<AsyncButton>(sheet, QStringLiteral("confirmDelete"));
    // Three near misses: lower case, a trailing blank, and the umlaut written as OE. The word is
    // compared as typed, without trimming or folding case.
    for (const QString& typed : {QStringLiteral("löschen"), QStringLiteral("LÖSCHEN "), QStringLiteral("LOESCHEN")}) {
        field->setText(typed);
        EXPECT_FALSE(confirm->isEnabled()) << typed.toStdString();
    }
    field->setText(QStringLiteral("LÖSCHEN"));
    EXPECT_TRUE(confirm->isEnabled());
    QTest::keyClick(field, Qt::Key_Escape);
    // The closed sheet has to be really gone before the next one opens, or the lookup by name
    // could find the old one with the word still in its field.
    waitUntil([&] { return !tab.findChild<DeleteAccountSheet*>(); });

    // The server is gone: the deletion fails, the account stays.
    m_server.stop();
    sheet = openSheet();
    EXPECT_TRUE(child<QLineEdit>(sheet, QStringLiteral("deleteText"))->text().isEmpty());
    child<QLineEdit>(sheet, QStringLiteral("deleteText"))->setText(QStringLiteral("LÖSCHEN"));
    QTest::mouseClick(child<AsyncButton>(sheet, QStringLiteral("confirmDelete")), Qt::LeftButton);
    // The sheet closes even though the deletion failed; the reason is left with the model, which
    // is where the next check looks for it.
    waitUntil([&] { return !tab.findChild<DeleteAccountSheet*>(); });
    ASSERT_TRUE(model->error());
    EXPECT_EQ(*model->error(), ServerError(ServerError::Case::offline).message());
    EXPECT_TRUE(model->vault());
    EXPECT_TRUE(Accounts::savedRecord());

    sheet = openSheet();
    EXPECT_TRUE(child<QLineEdit>(sheet, QStringLiteral("deleteText"))->text().isEmpty());
    EXPECT_FALSE(child<AsyncButton>(sheet, QStringLiteral("confirmDelete"))->isEnabled());

    // The restarted server still knows the account, so the same steps that failed before now go
    // through. That the vault disappears is the sign of success.
    m_server.restart();
    child<QLineEdit>(sheet, QStringLiteral("deleteText"))->setText(QStringLiteral("LÖSCHEN"));
    QTest::mouseClick(child<AsyncButton>(sheet, QStringLiteral("confirmDelete")), Qt::LeftButton);
    waitUntil([&] { return !model->vault(); });
    EXPECT_FALSE(Accounts::savedRecord());
    QCoreApplication::processEvents();
    // With the account gone, the open tab falls back to the form without a vault, in which the
    // sign-out button is hidden.
    EXPECT_FALSE(child(&tab, QStringLiteral("signOut"))->isVisible());
}

TEST_F(AccountTest, ABrowserIsApprovedOnlyAfterAuthenticationListedAndRevoked)
{
    (void)createAccount();
    auto model = startedModel();
    BrowserSection section(model.get());
    section.show();
    auto* link = child<QLineEdit>(&section, QStringLiteral("browserLink"));
    auto* hint = child<QLabel>(&section, QStringLiteral("browserHint"));
    auto* code = child<QLabel>(&section, QStringLiteral("checkCode"));
    auto* name = child<QLineEdit>(&section, QStringLiteral("browserName"));
    auto* approve = child<AsyncButton>(&section, QStringLiteral("approveBrowser"));
    auto* message = child<QLabel>(&section, QStringLiteral("browserMessage"));
    EXPECT_EQ(name->text(), QStringLiteral("Browser"));

    // A link of the same scheme but another kind brings up the hint and offers no approval. An
    // empty field, checked next, is not an error and shows no hint.
    link->setText(QStringLiteral("kestrovalen://pair?s=x"));
    EXPECT_TRUE(hint->isVisible());
    EXPECT_FALSE(approve->isVisible());
    link->clear();
    EXPECT_FALSE(hint->isVisible());

    // The browser's side: two fresh keys and the link beneath its QR code.
    const X25519PrivateKey exchange = X25519PrivateKey::generate();
    const X25519PrivateKey web = X25519PrivateKey::generate();
    const QString pasted = browserLink(m_server.baseUrl(), exchange, web);
    link->setText(pasted);
    ASSERT_TRUE(approve->isVisible());
    // The expected code is worked out here from the pasted text, blanks and line break included,
    // so parsing has to cope with them. Dereferencing the result relies on the link being valid.
    EXPECT_EQ(code->text(), WebVault::checkCode(*WebVault::parse(pasted)));

    // Refused: nothing is sent, nothing changes.
    m_rig.authenticator.answer = false;
    clickAndWait(approve);
    EXPECT_FALSE(message->isVisible());
    EXPECT_EQ(link->text(), pasted);
    EXPECT_EQ(m_rig.authenticator.reasons.last(), QStringLiteral("einen Browser für Kestrovalen freizugeben"));
    // The section's own list would not show a key that was sent by mistake and not yet loaded, so
    // the model is asked for the keys directly.
    QFuture<QList<WebKeyInfo>> none = model->webKeys();
    await(none);
    EXPECT_TRUE(none.result().isEmpty());

    // A link of another server is refused by the grant itself.
    m_rig.authenticator.answer = true;
    // The keys are the same and only the server differs, so the link itself is well formed and the
    // approve button can still be pressed. The refusal comes back as an error from the grant.
    link->setText(browserLink(QStringLiteral("https://anderer.example.org"), exchange, web));
    clickAndWait(approve);
    EXPECT_EQ(message->text(), QStringLiteral("Serverfehler 400: Der Browser gehört zu einem anderen Server."));

    link->setText(pasted);
    // A name of blanks alone is replaced by the default, which is why the key is listed as
    // "Browser" further down.
    name->setText(QStringLiteral("  "));
    clickAndWait(approve);
    EXPECT_EQ(message->text(), QStringLiteral("Freigegeben. Leg im Browser jetzt den Passkey an."));
    EXPECT_TRUE(link->text().isEmpty());
    waitUntil([&] { return section.keys().size() == 1; });
    EXPECT_EQ(section.keys().first().name, QStringLiteral("Browser"));
    EXPECT_EQ(texts(&section, QStringLiteral("browserStatus")), QStringList {QStringLiteral("Wartet auf den Passkey")});

    section.confirmRevoke(section.keys().first());
    // This box is looked up as soon as the call returns, without a wait, unlike the one for
    // signing out, which first goes through the owner check and the sending of pending changes.
    auto* box = child<QMessageBox>(&section, QStringLiteral("revokeBrowserConfirm"));
    EXPECT_EQ(box->text(), QStringLiteral("„Browser“ widerrufen?"));
    QTest::mouseClick(child<QPushButton>(box, QStringLiteral("confirmRevokeBrowser")), Qt::LeftButton);
    waitUntil([&] { return section.keys().isEmpty(); });
    // The section's list is empty already; asking the model once more shows that the key is gone
    // beyond this widget.
    QFuture<QList<WebKeyInfo>> after = model->webKeys();
    await(after);
    EXPECT_TRUE(after.result().isEmpty());
}

TEST(BrowserSectionNames, BlanksGiveTheDefaultAndOtherNamesTravelAsTyped)
{
    EXPECT_EQ(BrowserSection::nameToSend(QString()), QStringLiteral("Browser"));
    EXPECT_EQ(BrowserSection::nameToSend(QStringLiteral(" \t ")), QStringLiteral("Browser"));
    // Blanks around a real name are kept: the test for blankness decides between default and
    // input, and does not trim what is sent.
    EXPECT_EQ(BrowserSection::nameToSend(QStringLiteral(" Arbeits-PC ")), QStringLiteral(" Arbeits-PC "));
}

// Documents that exist only on this computer (the server is away) are named
// before a sign-out, with why they were not sent: cancelled, nothing goes;
// a backup whose save panel is cancelled signs nothing out; a saved one
// holds them, and only then is this computer signed out.
TEST_F(AccountTest, TheSignOutNamesWhatIsOnlyHereAndOffersToSaveItFirst)
{
    (void)createAccount();
    auto model = startedModel();
    Document sent = model->vault()->add(letter(QStringLiteral("Vertrag")), "%PDF vertrag");
    syncFully(*model);
    // This document was synced first, so the new title counts as a change to something the server
    // has. The two letters added next were not sent at all. Together they give the 2 documents and
    // 1 change that the box has to name.
    sent.title = QStringLiteral("Mietvertrag");
    model->vault()->update(sent);
    (void)model->vault()->add(letter(QStringLiteral("Brief 1")), "%PDF eins");
    (void)model->vault()->add(letter(QStringLiteral("Brief 2")), "%PDF zwei");
    // The folder is noted now, because after the sign-out there is no vault left to ask for it.
    const QString folder = model->vault()->dir();
    m_server.stop();
    AccountSettings tab(model.get());
    tab.show();
    const auto openBox = [&] {
        tab.confirmSignOut();
        waitUntil([&] { return tab.findChild<QMessageBox*>(QStringLiteral("signOutConfirm")) != nullptr; });
        return child<QMessageBox>(&tab, QStringLiteral("signOutConfirm"));
    };

    QMessageBox* box = openBox();
    // The number and its noun are joined by a no-break space, so an ordinary space in the expected
    // text would fail the comparison.
    EXPECT_EQ(box->informativeText(),
        QStringLiteral("Nur auf diesem Computer, noch nicht auf dem Server: 2\u00A0Dokumente und 1\u00A0Änderung. Der Server "
                       "ist nicht erreichbar. Beim Abmelden ginge das verloren; sichere es vorher als Archiv. Hast du deinen "
                       "Notfallschlüssel? Ohne ihn kommst du nicht mehr an deine Daten."));
    EXPECT_EQ(child<QPushButton>(box, QStringLiteral("backupAndSignOut"))->text(), QStringLiteral("Sichern und abmelden …"));
    EXPECT_EQ(child<QPushButton>(box, QStringLiteral("confirmSignOut"))->text(), QStringLiteral("Ohne Sicherung abmelden"));
    QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
    waitUntil([&] { return !tab.findChild<QMessageBox*>(QStringLiteral("signOutConfirm")); });
    runPendingEvents();
    ASSERT_TRUE(model->vault());
    EXPECT_EQ(model->vault()->unsent().documents.size(), 2);
    // The set holds the id of the synced document alone: cancelling has neither dropped the change
    // nor mixed it up with the new documents.
    EXPECT_EQ(model->vault()->unsent().changes, std::set<QUuid> {sent.id});
    EXPECT_TRUE(Accounts::savedRecord());

    // The save panel cancelled: no archive, no sign-out.
    box = openBox();
    QTest::mouseClick(child<QPushButton>(box, QStringLiteral("backupAndSignOut")), Qt::LeftButton);
    runPendingEvents();
    // The panel was asked for once, but no answer had been queued in saves, which counts as
    // cancelled. The vault must survive that.
    EXPECT_EQ(m_dialogs.suggested.size(), 1);
    EXPECT_TRUE(model->vault());

    const QString archive = m_home.filePath(QStringLiteral("sicherung.kestrovalen"));
    // The queued path is what the save panel will answer next, so this time the backup is really
    // written.
    m_dialogs.saves.push_back(archive);
    box = openBox();
    QTest::mouseClick(child<QPushButton>(box, QStringLiteral("backupAndSignOut")), Qt::LeftButton);
    waitUntil([&] { return !model->vault(); });
    // Three and not two: the archive holds the whole vault, including the document whose new title
    // had not been sent. The sign-out must come after the writing, since it removes the folder
    // checked below.
    EXPECT_EQ(Archive::header(archive).documentCount, 3);
    EXPECT_FALSE(Accounts::savedRecord());
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// The deletion sheet names what exists only on this computer and offers to
// save it; deleting then takes it along, as named.
TEST_F(AccountTest, TheDeletionSheetNamesWhatIsOnlyHere)
{
    (void)createAccount();
    // The server is running throughout, yet the document added next counts as being only here,
    // because no sync is run between adding it and opening the sheet.
    auto model = startedModel();
    (void)model->vault()->add(letter(QStringLiteral("Brief")), "%PDF brief");
    AccountSettings tab(model.get());
    tab.show();
    tab.confirmDelete();
    waitUntil([&] { return tab.findChild<DeleteAccountSheet*>(QStringLiteral("deleteSheet")) != nullptr; });
    auto* sheet = child<DeleteAccountSheet>(&tab, QStringLiteral("deleteSheet"));
    waitUntil([&] { return sheet->knowsLocalOnly(); });
    auto* named = child<QLabel>(sheet, QStringLiteral("deleteLocalOnly"));
    EXPECT_TRUE(named->isVisible());
    // One document gives the singular "Dokument"; the sign-out test above covers the plural.
    EXPECT_EQ(named->text(), QStringLiteral("Nur auf diesem Computer, noch nicht auf dem Server: 1\u00A0Dokument. Es geht mit "
                                            "dem Konto verloren."));
    EXPECT_TRUE(child<QPushButton>(sheet, QStringLiteral("backupBeforeDelete"))->isVisible());
    child<QLineEdit>(sheet, QStringLiteral("deleteText"))->setText(QStringLiteral("LÖSCHEN"));
    QTest::mouseClick(child<AsyncButton>(sheet, QStringLiteral("confirmDelete")), Qt::LeftButton);
    waitUntil([&] { return !model->vault(); });
    EXPECT_FALSE(Accounts::savedRecord());
}

// Another computer moved the account: the tab says where it went, and this
// computer follows it there with the document only it holds.
TEST_F(AccountTest, AnAccountMovedElsewhereIsShownAndFollowedFromTheTab)
{
    const Accounts::Created created = createAccount();
    auto model = startedModel();
    ServerProcess target;
    // The second computer moves the account while this one knows nothing of it. The false means
    // that the account on the old server is not deleted, so this computer still gets an answer
    // there.
    onAnotherComputer(created, [&](Vault& other) {
        (void)Accounts::move(other, server(target), std::nullopt, false, QStringLiteral("Zweitrechner"), {});
    });
    const Document onlyHere = model->vault()->add(letter(QStringLiteral("Nur hier")), "%PDF hier");
    AccountSettings tab(model.get());
    tab.show();
    syncFully(*model);
    // The sync is what discovers the move. The checks below have no meaning without a departure,
    // so the test stops here if there is none.
    ASSERT_TRUE(model->departure());
    runPendingEvents();
    auto* note = child<QLabel>(&tab, QStringLiteral("departureNote"));
    EXPECT_TRUE(note->accessibleName().startsWith(
        QStringLiteral("Dein Konto ist auf einen anderen Server umgezogen: ") + server(target).typedAddress()))
        << note->accessibleName().toStdString();
    EXPECT_EQ(model->syncState(), SyncState::error(note->accessibleName()));
    // The document could not be sent to the server that was left, so it is still pending; losing
    // it here would lose it for good.
    EXPECT_EQ(model->pendingChanges(), 1);

    clickAndWait(child<AsyncButton>(&tab, QStringLiteral("followMove")));
    // The vault may be missing for a moment while the account is followed, so it is checked before
    // its record is read.
    waitUntil([&] { return model->vault() && model->vault()->record().server.origin() == server(target).origin(); });
    EXPECT_FALSE(model->departure());
    waitUntil([&] { return tab.findChild<QLabel*>(QStringLiteral("departureNote")) == nullptr; });
    syncFully(*model);
    EXPECT_EQ(model->pendingChanges(), 0);
    ServerClient there(QUrl(target.baseUrl()));
    (void)there.signIn(AccountKeys(created.recoveryKey), QStringLiteral("Prüfer"));
    // A separate client on the new server sees the document, which proves that it was carried over
    // and uploaded, not just that this computer thinks so.
    EXPECT_FALSE(there.item(onlyHere.id).deleted);
}

// A sheet whose way on signs out or deletes opens on what keeps everything,
// and Return there keeps it: the sign-out's "Abbrechen", with everything sent
// and with a document only here; the deletion sheet's field, whose Return
// deletes nothing even once the word is typed.
TEST_F(AccountTest, ReturnInASheetThatLosesSomethingKeepsEverything)
{
    (void)createAccount();
    auto model = startedModel();
    AccountSettings tab(model.get());
    new KeyboardKeeper(&tab);
    tab.show();
    tab.activateWindow();
    const auto opened = [&](QWidget* sheet) {
        sheet->activateWindow();
        runPendingEvents();
        return QApplication::focusWidget();
    };
    // The order of the rounds matters: the second adds a document and stops the server, and
    // neither is undone, so "everything sent" has to come first.
    for (const bool onlyHere : {false, true}) {
        SCOPED_TRACE(onlyHere ? "a document only here" : "everything sent");
        if (onlyHere) {
            (void)model->vault()->add(letter(QStringLiteral("Nur hier")), "%PDF hier");
            m_server.stop();
        }

        tab.confirmSignOut();
        waitUntil([&] { return tab.findChild<QMessageBox*>(QStringLiteral("signOutConfirm")) != nullptr; });
        auto* box = child<QMessageBox>(&tab, QStringLiteral("signOutConfirm"));
        // Comparing the button's presence with onlyHere checks both ways at once: it must be there
        // in the second round and must not be there in the first.
        EXPECT_EQ(box->findChild<QPushButton*>(QStringLiteral("backupAndSignOut")) != nullptr, onlyHere);
        QWidget* focus = opened(box);
        EXPECT_EQ(focus, child<QPushButton>(box, QStringLiteral("cancelSignOut")));
        // Focus and default button are checked separately, because in a dialog Return can reach
        // either one, and both have to be the button that cancels.
        EXPECT_EQ(box->defaultButton(), child<QPushButton>(box, QStringLiteral("cancelSignOut")));
        QTest::keyClick(focus, Qt::Key_Return);
        waitUntil([&] { return !tab.findChild<QMessageBox*>(QStringLiteral("signOutConfirm")); });
        runPendingEvents();
        EXPECT_TRUE(model->vault());
        EXPECT_TRUE(m_dialogs.suggested.isEmpty());

        tab.confirmDelete();
        waitUntil([&] { return tab.findChild<DeleteAccountSheet*>(QStringLiteral("deleteSheet")) != nullptr; });
        auto* sheet = child<DeleteAccountSheet>(&tab, QStringLiteral("deleteSheet"));
        waitUntil([&] { return sheet->knowsLocalOnly(); });
        focus = opened(sheet);
        EXPECT_EQ(focus, child<QLineEdit>(sheet, QStringLiteral("deleteText")));
        EXPECT_EQ(child<QPushButton>(sheet, QStringLiteral("backupBeforeDelete"))->isVisible(), onlyHere);
        child<QLineEdit>(sheet, QStringLiteral("deleteText"))->setText(QStringLiteral("LÖSCHEN"));
        ASSERT_TRUE(child<AsyncButton>(sheet, QStringLiteral("confirmDelete"))->isEnabled());
        // In a QDialog, Return in a line edit normally presses the default button. The word is
        // typed and the confirm button enabled here, so nothing but the sheet's own handling keeps
        // this key from starting the deletion.
        QTest::keyClick(focus, Qt::Key_Return);
        runPendingEvents();
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_FALSE(child<AsyncButton>(sheet, QStringLiteral("confirmDelete"))->isRunning());
        QTest::keyClick(focus, Qt::Key_Escape);
        waitUntil([&] { return !tab.findChild<DeleteAccountSheet*>(); });
        EXPECT_TRUE(model->vault());
        EXPECT_TRUE(Accounts::savedRecord());
    }
}

// The tab says one thing of an account its server no longer keeps, which a
// sync says too: where it went, and no devices to sign in again on the
// server it left, found by a sync or by the tab itself. Beside it, a
// session the server merely ended is renewed as a sync renews it, and the
// devices are listed without a word of it.
struct Elsewhere {
    // Used as the suffix of the test's name, so it has to be unique and made of letters, digits
    // and underscores, as GoogleTest demands.
    const char* name;
    bool departs;
    bool moved;
    // Read only when moved is set: it decides whether the move also deletes the account on the old
    // server. In the other rows it has no effect.
    bool deleteOld;
    // With this set, a sync finds the change before the tab is built. Otherwise the tab's own
    // first load has to find it.
    bool syncFirst;
};

class AccountElsewhere : public AccountTest, public ::testing::WithParamInterface<Elsewhere> {};

TEST_P(AccountElsewhere, TheTabSaysOneTrueThingOfWhereTheAccountIs)
{
    const Elsewhere row = GetParam();
    const Accounts::Created created = createAccount();
    auto model = startedModel();
    // Declared outside the callback so that the new server keeps running until the test ends. Rows
    // without a move start no second server.
    std::unique_ptr<ServerProcess> target;
    onAnotherComputer(created, [&](Vault& other) {
        if (row.moved) {
            target = std::make_unique<ServerProcess>();
            (void)Accounts::move(other, server(*target), std::nullopt, row.deleteOld, QStringLiteral("Zweitrechner"), {});
        } else if (row.departs) {
            ASSERT_FALSE(Accounts::deleteAccount(other, {}));
        } else {
            // The other computer ends every session but its own, this computer's among them. The
            // account itself is untouched, so this must not count as a departure.
            for (const DeviceSession& session : other.client().sessions())
                if (!session.current)
                    other.client().revoke(session.id);
        }
    });
    // An ASSERT inside the lambda leaves only the lambda, so a failure there has to be picked up
    // here to stop the test.
    ASSERT_FALSE(HasFatalFailure());
    if (row.syncFirst)
        syncFully(*model);
    AccountSettings tab(model.get());
    int loads = 0;
    QObject::connect(&tab, &AccountSettings::loaded, &tab, [&] { ++loads; });
    tab.show();
    waitUntil([&] { return loads > 0; });
    runPendingEvents();
    QStringList shown;
    // Hidden labels are left out, since the test is about what a person reads; a hidden label of
    // an earlier form would otherwise count as said.
    for (const QLabel* label : tab.findChildren<QLabel*>())
        if (label->isVisible())
            shown << label->text();
    const QString said = shown.join(u'|');
    EXPECT_FALSE(said.contains(QStringLiteral("Anmeldung"))) << said.toStdString();
    const QLabel* note = shownChild<QLabel>(&tab, QStringLiteral("departureNote"));
    if (!row.departs) {
        EXPECT_FALSE(note);
        EXPECT_FALSE(model->departure());
        // Both computers are listed again: the ended session was renewed by the tab's load, with
        // no error left behind.
        EXPECT_EQ(tab.sessions().size(), 2);
        EXPECT_FALSE(tab.loadError());
        EXPECT_TRUE(child(&tab, QStringLiteral("devicesSection"))->isVisible());
        EXPECT_TRUE(shownChild<QPushButton>(&tab, QStringLiteral("deleteAccount")));
        return;
    }
    ASSERT_TRUE(note);
    ASSERT_TRUE(model->departure());
    // Note, model and sync state have to carry the same message, so that the tab and the window
    // cannot contradict each other.
    EXPECT_EQ(note->accessibleName(), model->departure()->message);
    EXPECT_EQ(model->departure()->which, row.moved ? AccountDepartedError::Case::moved : AccountDepartedError::Case::deleted);
    // The window says the same, and nothing more goes to the old server.
    EXPECT_EQ(model->syncState(), SyncState::error(model->departure()->message));
    EXPECT_EQ(m_rig.scheduler.pending(), 1u) << "only the pairing loop waits";
    EXPECT_FALSE(child(&tab, QStringLiteral("devicesSection"))->isVisible());
    EXPECT_FALSE(shownChild<QLabel>(&tab, QStringLiteral("storageText")));
    // Deleting there would delete nothing of the account.
    EXPECT_FALSE(shownChild<QPushButton>(&tab, QStringLiteral("deleteAccount")));
    // The way on depends on the case: a moved account can be followed, while a deleted one leaves
    // nothing but saving the local copy.
    EXPECT_TRUE(shownChild<QPushButton>(&tab, QString::fromLatin1(row.moved ? "followMove" : "backupDeparted")));
}

// The flags stand in the order of the struct. The first row, for example, reads: departs, moved,
// old account not deleted, found by a sync. The last row has everything false and is the
// counterpart in which the account stays where it was.
INSTANTIATE_TEST_SUITE_P(Rows, AccountElsewhere,
    ::testing::Values(Elsewhere {"MovedTheOldAccountKeptFoundBySync", true, true, false, true},
        Elsewhere {"MovedTheOldAccountDeletedFoundByTheTab", true, true, true, false},
        Elsewhere {"DeletedOnTheOtherComputerFoundByTheTab", true, false, false, false},
        Elsewhere {"OnlyThisComputersSessionEnded", false, false, false, false}),
    [](const ::testing::TestParamInfo<Elsewhere>& info) { return std::string(info.param.name); });

// The tab opened while the server is away says so, and once the server is
// back and a sync has gone through it says what the server says, without
// being opened again.
TEST_F(AccountTest, TheTabFollowsTheServerBackWithoutBeingOpenedAgain)
{
    (void)createAccount();
    auto model = startedModel();
    m_server.stop();
    AccountSettings tab(model.get());
    int loads = 0;
    QObject::connect(&tab, &AccountSettings::loaded, &tab, [&] { ++loads; });
    tab.show();
    // loaded is emitted for a load that failed as well, so the count reaches 1 although the server
    // is away.
    waitUntil([&] { return loads == 1; });
    runPendingEvents();
    const QLabel* error = shownChild<QLabel>(&tab, QStringLiteral("devicesError"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), ServerError(ServerError::Case::offline).message());

    // A sync that fails asks nothing again.
    syncFully(*model);
    EXPECT_EQ(model->syncState(), SyncState::offline());
    runPendingEvents();
    // The pending events have run by now, so a reload set off by the failed sync would already
    // have been counted.
    EXPECT_EQ(loads, 1);

    m_server.restart();
    (void)model->vault()->add(letter(QStringLiteral("Lohnabrechnung April 2026")), "%PDF april");
    syncFully(*model);
    EXPECT_EQ(model->pendingChanges(), 0);
    // Waiting for exactly 2 shows that the sync that went through, and not the failed one before
    // it, made the tab load again.
    waitUntil([&] { return loads == 2; });
    runPendingEvents();
    EXPECT_FALSE(shownChild<QLabel>(&tab, QStringLiteral("devicesError")));
    EXPECT_FALSE(tab.loadError());
    EXPECT_EQ(tab.sessions().size(), 1);
    EXPECT_TRUE(shownChild<QLabel>(&tab, QStringLiteral("storageText")));
}
