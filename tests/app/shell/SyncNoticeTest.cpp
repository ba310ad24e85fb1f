// The main window when the sync stops for a reason the user must act on,
// against the real server: the account moved or was deleted on another
// computer. The window says so in words, to the eye and the screen reader,
// with the way on beside it, and the way on does what it says.
#include "AccountFixture.h"
#include "WidgetTestSupport.h"

#include "app/look/AsyncButton.h"
#include "app/shell/MainView.h"
#include "app/shell/StatusViews.h"
#include "app/shell/SyncNotice.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/network/ServerError.h"
#include "kit/storage/Archive.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QScopeGuard>
#include <QTest>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// What a screen reader hears of a widget, and its press.
QString heardName(QWidget* widget)
{
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
}

void pressByReader(QWidget* widget)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    ASSERT_TRUE(iface && iface->actionInterface());
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

struct Departing {
    const char* name;
    bool moved;
};

class DepartedAccount : public AccountTest, public ::testing::WithParamInterface<Departing> {};

} // namespace

TEST_P(DepartedAccount, TheWindowSaysWhereTheAccountWentWithTheWayOnBesideIt)
{
    const bool moved = GetParam().moved;
    const Accounts::Created created = createAccount();
    auto model = startedModel();
    ServerProcess target;
    onAnotherComputer(created, [&](Vault& other) {
        if (moved)
            (void)Accounts::move(other, server(target), std::nullopt, true, QStringLiteral("Zweitrechner"), {});
        else
            ASSERT_FALSE(Accounts::deleteAccount(other, {}));
    });
    ASSERT_FALSE(HasFatalFailure());
    const Document onlyHere = model->vault()->add(letter(QStringLiteral("Nur hier")), "%PDF hier");
    MainView view(model.get());
    view.resize(1240, 800);
    view.show();
    view.activateWindow();
    auto* notice = child<SyncNotice>(&view, QStringLiteral("syncNotice"));
    auto* pill = view.findChild<SyncIndicator*>();
    EXPECT_FALSE(notice->isVisible());
    syncFully(*model);
    ASSERT_TRUE(model->departure());
    const QString message = model->departure()->message;
    EXPECT_TRUE(message.startsWith(moved ? QStringLiteral("Dein Konto ist auf einen anderen Server umgezogen: ")
                                                + server(target).typedAddress()
                                         : QStringLiteral("Dein Konto wurde auf einem anderen Gerät gelöscht.")))
        << message.toStdString();

    // Said in words, not in a tooltip: the text and its action, by name.
    ASSERT_TRUE(notice->isVisible());
    auto* text = child<QLabel>(notice, QStringLiteral("syncNoticeText"));
    EXPECT_EQ(heardName(text), message);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(text)->role(), QAccessible::Notification);
    AsyncButton* action = notice->action();
    const QString way = moved ? QStringLiteral("Auf dem neuen Server anmelden") : QStringLiteral("Als Archiv sichern …");
    EXPECT_TRUE(action->isVisible());
    EXPECT_EQ(action->text(), way);
    EXPECT_EQ(heardName(action), way);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(action)->text(QAccessible::Description), message);
    // The pill says the same, not "Sync-Fehler", and its press brings the
    // keyboard to the way on rather than syncing in vain.
    EXPECT_EQ(pill->text(), QStringLiteral("Sync angehalten"));
    EXPECT_EQ(heardName(pill), QStringLiteral("Sync angehalten"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(pill)->text(QAccessible::Description), message);
    QTest::mouseClick(pill, Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), action);
    EXPECT_EQ(model->syncState(), SyncState::error(message));

    if (moved) {
        // Followed there, the document only here goes along, and the window
        // has nothing more to say.
        pressByReader(action);
        waitUntil([&] { return model->vault() && model->vault()->record().server.origin() == server(target).origin(); });
        syncFully(*model);
        EXPECT_FALSE(model->departure());
        EXPECT_FALSE(notice->isVisible());
        EXPECT_EQ(pill->text(), QStringLiteral("jetzt"));
        EXPECT_EQ(heardName(pill), QStringLiteral("Jetzt synchronisieren"));
        EXPECT_EQ(model->pendingChanges(), 0);
        ServerClient there(QUrl(target.baseUrl()));
        (void)there.signIn(AccountKeys(created.recoveryKey), QStringLiteral("Prüfer"));
        EXPECT_FALSE(there.item(onlyHere.id).deleted);
        return;
    }
    // Saved as an archive: what is only here is in it.
    const QString archive = m_home.filePath(QStringLiteral("sicherung.kestrovalen"));
    m_dialogs.saves.push_back(archive);
    pressByReader(action);
    waitUntil([&] { return !m_dialogs.suggested.isEmpty() && !action->isRunning() && !model->archiveProgress(); });
    EXPECT_EQ(m_dialogs.suggested.size(), 1);
    EXPECT_EQ(Archive::header(archive).documentCount, 1);
    EXPECT_TRUE(notice->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Rows, DepartedAccount,
    ::testing::Values(Departing {"MovedAndTheOldAccountDeleted", true}, Departing {"DeletedOnAnotherComputer", false}),
    [](const ::testing::TestParamInfo<Departing>& info) { return std::string(info.param.name); });

// Beside it, the honest cases: a session the server ended is renewed without
// a word, and a server that is away is "Offline", not a failure to act on.
TEST_F(AccountTest, AnEndedSessionOrAnAbsentServerAsksNothingOfTheUser)
{
    const Accounts::Created created = createAccount();
    auto model = startedModel();
    MainView view(model.get());
    view.resize(1240, 800);
    view.show();
    auto* notice = child<SyncNotice>(&view, QStringLiteral("syncNotice"));
    ServerClient other(QUrl(m_server.baseUrl()));
    (void)other.signIn(AccountKeys(created.recoveryKey), QStringLiteral("Zweitgerät"));
    for (const DeviceSession& session : other.sessions())
        if (!session.current)
            other.revoke(session.id);
    (void)model->vault()->add(letter(QStringLiteral("Brief")), "%PDF brief");
    syncFully(*model);
    EXPECT_EQ(model->syncState(), SyncState::idle());
    EXPECT_EQ(model->pendingChanges(), 0);
    EXPECT_FALSE(notice->isVisible());

    m_server.stop();
    syncFully(*model);
    EXPECT_EQ(model->syncState(), SyncState::offline());
    EXPECT_FALSE(notice->isVisible());
}

// The server no longer knows the account (it was set up anew): it refuses
// the sign-in that would renew this computer's session. The window says so,
// with the sign-in beside it, which tries again with this computer's key.
TEST_F(AccountTest, ASignInTheServerRefusesIsSaidWithTheSignInBesideIt)
{
    (void)createAccount();
    auto model = startedModel();
    MainView view(model.get());
    view.resize(1240, 800);
    view.show();
    auto* notice = child<SyncNotice>(&view, QStringLiteral("syncNotice"));
    m_server.stop();
    QDir data(m_server.dataDir());
    for (const QFileInfo& entry : data.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        ASSERT_TRUE(entry.isDir() ? QDir(entry.filePath()).removeRecursively() : QFile::remove(entry.filePath()));
    m_server.restart();
    syncFully(*model);
    const SyncState refused = model->syncState();
    ASSERT_EQ(refused.which, SyncState::Case::error);
    EXPECT_TRUE(refused.signIn);
    ASSERT_TRUE(notice->isVisible());
    EXPECT_EQ(heardName(child<QLabel>(notice, QStringLiteral("syncNoticeText"))), refused.message);
    EXPECT_EQ(heardName(notice->action()), QStringLiteral("Erneut anmelden"));

    int changes = 0;
    QObject::connect(model.get(), &AppModel::syncStateChanged, &view, [&] { ++changes; });
    pressByReader(notice->action());
    waitUntil([&] { return changes >= 2 && model->syncState().which != SyncState::Case::syncing; });
    EXPECT_EQ(model->syncState(), refused);
    EXPECT_TRUE(notice->isVisible());
}

// What the notice says and offers for each state; a failure stays said
// while the next attempt runs, a departure only while it lasts.
TEST(SyncNoticeLook, EachStopHasItsWordsAndItsWayOn)
{
    using Action = SyncNotice::Action;
    model::Departure moved {AccountDepartedError::Case::moved,
        ServerChoice {QUrl(QStringLiteral("https://neu.example.org:8443")), false}, QStringLiteral("umgezogen")};
    model::Departure deleted {AccountDepartedError::Case::deleted, std::nullopt, QStringLiteral("gelöscht")};
    model::Departure gone {AccountDepartedError::Case::gone, std::nullopt, QStringLiteral("nicht mehr hier")};
    const QString ended = QStringLiteral("Serverfehler 401: Kein Konto zu diesem Notfallschlüssel auf diesem Server.");
    const SyncNotice::Look failed {QStringLiteral("Kaputt"), Action::retry};
    const SyncNotice::Look followed {QStringLiteral("umgezogen"), Action::follow};
    const struct {
        std::optional<model::Departure> departure;
        SyncState state;
        std::optional<SyncNotice::Look> shown;
        std::optional<SyncNotice::Look> expected;
    } rows[] = {
        {moved, SyncState::error(QStringLiteral("umgezogen")), std::nullopt, followed},
        {moved, SyncState::syncing(), followed, followed},
        {deleted, SyncState::error(QStringLiteral("gelöscht")), std::nullopt, SyncNotice::Look {QStringLiteral("gelöscht"), Action::backup}},
        {gone, SyncState::error(QStringLiteral("nicht mehr hier")), std::nullopt,
            SyncNotice::Look {QStringLiteral("nicht mehr hier"), Action::backup}},
        {std::nullopt, SyncState::error(ended, true), std::nullopt, SyncNotice::Look {ended, Action::signIn}},
        {std::nullopt, SyncState::error(QStringLiteral("Kaputt")), std::nullopt, failed},
        {std::nullopt, SyncState::syncing(), failed, failed},
        {std::nullopt, SyncState::syncing(), followed, std::nullopt},
        {std::nullopt, SyncState::syncing(), std::nullopt, std::nullopt},
        {std::nullopt, SyncState::idle(), failed, std::nullopt},
        {std::nullopt, SyncState::offline(), failed, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SyncNotice::look(row.departure, row.state, row.shown), row.expected);
    EXPECT_EQ(SyncNotice::actionTitle(Action::follow), QStringLiteral("Auf dem neuen Server anmelden"));
    EXPECT_EQ(SyncNotice::actionTitle(Action::backup), QStringLiteral("Als Archiv sichern …"));
    EXPECT_EQ(SyncNotice::actionTitle(Action::signIn), QStringLiteral("Erneut anmelden"));
    EXPECT_EQ(SyncNotice::actionTitle(Action::retry), QStringLiteral("Erneut versuchen"));
}
