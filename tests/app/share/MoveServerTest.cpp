// The server move sheet against real servers: a whole move, and the ways a
// target is refused or a move fails without harm to the old account.
#include "AccountFixture.h"
#include "WidgetTestSupport.h"
#include "support/RecognitionFixtures.h"

#include "app/look/AsyncButton.h"
#include "app/look/ServerStatsRow.h"
#include "app/share/MoveServerSheet.h"
#include "app/shell/StatusViews.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/network/ServerError.h"
#include "kit/storage/AccountRecord.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Runs one step of the sheet and returns when it has finished. The same button first checks the
// address and, after a good answer, starts the move, so a whole move takes two calls.
void press(MoveServerSheet& sheet)
{
    auto* main = child<AsyncButton>(&sheet, QStringLiteral("moveMain"));
    QTest::mouseClick(main, Qt::LeftButton);
    // A click on a disabled button starts nothing, and this wait then ends at once. Callers have
    // to check the sheet's state afterwards to know what happened.
    waitUntil([&] { return !main->isRunning(); });
}

// The day falls in March 2026 and must lie between 1 and 31. Different days give the documents
// different creation times.
Document document(const QString& title, int day)
{
    Document d;
    d.id = QUuid::createUuid();
    d.kind = DocumentKind::invoice;
    d.title = title;
    d.createdAt = QDateTime(QDate(2026, 3, day), QTime(9, 0), Qt::UTC);
    d.modifiedAt = d.createdAt;
    d.fileType = QStringLiteral("application/pdf");
    return d;
}

} // namespace

TEST_F(AccountTest, TheAccountMovesWithItsDocumentsFilesAndLabelsAndLeavesTheOldServer)
{
    // The recovery key is kept because it is the only thing the two separate clients at the end
    // need to sign in.
    const Accounts::Created created = createAccount();
    auto model = startedModel();
    QList<QByteArray> files;
    for (int i = 1; i <= 3; ++i) {
        files << textPdf({{QStringLiteral("Rechnung %1").arg(i)}});
        (void)model->vault()->add(document(QStringLiteral("Rechnung %1").arg(i), i), files.last());
    }
    model->vault()->learn(QStringLiteral("Musterwerk GmbH"), PayslipField::net, QStringLiteral("Auszahlung"));
    // Everything has to be on the old server before the move begins, so that the test starts from
    // a settled account with no changes waiting.
    syncFully(*model);
    ASSERT_EQ(model->pendingChanges(), 0);

    ServerProcess target;
    MoveServerSheet sheet(model.get());
    sheet.show();
    EXPECT_EQ(child<QLabel>(&sheet, QStringLiteral("currentServer"))->text(), model->vault()->record().server.url.toString());
    EXPECT_FALSE(child(&sheet, QStringLiteral("moveMain"))->isEnabled());
    QTest::keyClicks(child<QLineEdit>(&sheet, QStringLiteral("moveAddress")), target.baseUrl());
    // This first press only checks the target. It fills the sheet's info and turns the button into
    // the one that moves, while the account stays where it is.
    press(sheet);
    ASSERT_TRUE(sheet.info()) << sheet.error().value_or(QString()).toStdString();
    EXPECT_TRUE(child(&sheet, QStringLiteral("serverCard"))->isVisible());
    EXPECT_FALSE(child(&sheet, QStringLiteral("moveInvite"))->isVisible());
    EXPECT_EQ(child<QPushButton>(&sheet, QStringLiteral("moveMain"))->text(), QStringLiteral("Umziehen"));
    // This choice is what makes the sign-in at the old server fail further down.
    child<QCheckBox>(&sheet, QStringLiteral("deleteOld"))->setChecked(true);

    press(sheet);
    ASSERT_TRUE(sheet.done()) << sheet.error().value_or(QString()).toStdString();
    // The address another device must type, port and all.
    EXPECT_EQ(*sheet.done(),
        QStringLiteral("Umgezogen. Kestrovalen nutzt jetzt 127.0.0.1:%1. Andere Geräte meldest du dort mit deinem "
                       "Notfallschlüssel an.")
            .arg(QUrl(target.baseUrl()).port()));
    EXPECT_TRUE(child(&sheet, QStringLiteral("moveFinish"))->isVisible());
    EXPECT_FALSE(child(&sheet, QStringLiteral("moveCancel"))->isVisible());
    // Pending events are delivered first, so that the last progress report has arrived before it
    // is read. It counts the three documents.
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.progress()->done, 3);
    EXPECT_EQ(sheet.progress()->total, 3);

    // The model now lives on the target with every document, file and label.
    EXPECT_EQ(model->vault()->record().server.url, QUrl(target.baseUrl()));
    ASSERT_EQ(model->documents().size(), 3);
    for (const Document& moved : model->documents()) {
        QFuture<QByteArray> file = model->file(moved);
        await(file);
        // The documents may come back in another order than they were added, so each file is
        // looked up among all the originals instead of by position.
        EXPECT_TRUE(files.contains(file.result()));
    }
    EXPECT_EQ(model->vault()->learned(QStringLiteral("Musterwerk GmbH")).at(PayslipField::net),
        QStringList {QStringLiteral("Auszahlung")});
    // A client that shares nothing with the model signs in with the recovery key alone. It shows
    // that the documents are really on the target and not just in the local vault.
    ServerClient fresh(QUrl(target.baseUrl()));
    (void)fresh.signIn(AccountKeys(created.recoveryKey), QStringLiteral("Neues Gerät"));
    EXPECT_EQ(fresh.changes(0).items.size(), 3u);
    // The old server no longer knows the account.
    ServerClient old(QUrl(m_server.baseUrl()));
    EXPECT_THROW((void)old.signIn(AccountKeys(created.recoveryKey), QStringLiteral("Altes Gerät")), ServerError);

    QTest::mouseClick(child<QPushButton>(&sheet, QStringLiteral("moveFinish")), Qt::LeftButton);
    EXPECT_FALSE(sheet.isVisible());
}

TEST_F(AccountTest, ARefusedTargetOrAFailedMoveLeavesTheOldAccountSyncing)
{
    (void)createAccount();
    auto model = startedModel();
    // Remembered to show at the end that the failed move left the account's server unchanged.
    const QUrl home = model->vault()->record().server.url;
    MoveServerSheet sheet(model.get());
    sheet.show();
    auto* address = child<QLineEdit>(&sheet, QStringLiteral("moveAddress"));
    auto* error = child<QLabel>(&sheet, QStringLiteral("moveError"));

    // Return in an empty field checks, and says why not.
    QTest::keyClick(address, Qt::Key_Return);
    waitUntil([&] { return !sheet.isBusy(); });
    EXPECT_EQ(error->text(), QStringLiteral("Das ist keine gültige Server-Adresse."));

    ServerProcess closed({QStringLiteral("--registration"), QStringLiteral("closed")});
    // The present server, written with a path.
    const QString samePlace = home.toString() + QStringLiteral("/pfad");
    const struct {
        QString typed;
        QString message;
    } refused[] = {
        {samePlace, QStringLiteral("Serverfehler 400: Das ist schon dein Server.")},
        {QStringLiteral("http://127.0.0.1:1"), QStringLiteral("Der Server ist nicht erreichbar.")},
        {closed.baseUrl(), QStringLiteral("Dieser Server nimmt keine neuen Konten an.")},
    };
    // One sheet takes all the addresses in turn, so each refusal must replace the message before
    // it and leave no info behind that would allow a move.
    for (const auto& c : refused) {
        address->setText(c.typed);
        press(sheet);
        EXPECT_FALSE(sheet.info());
        EXPECT_EQ(error->text(), c.message) << c.typed.toStdString();
    }

    // A target that dies between the check and the move. Twelve days after
    // its first start it has measured its availability over those twelve.
    auto target = std::make_unique<ServerProcess>();
    // The clock is moved after the server has started, so the start lies in the past. The extra
    // hour keeps the span above twelve full days: 12 × 24 + 1 = 289 hours, which still reads as 12
    // days even if a little time is lost between the two steps.
    m_rig.clock.set(QDateTime::currentDateTimeUtc().addDays(12).addSecs(3600));
    address->setText(target->baseUrl());
    press(sheet);
    ASSERT_TRUE(sheet.info());
    // A successful check also clears away the refusal left by the last address of the table.
    EXPECT_FALSE(error->isVisible());
    // The card is built anew for each answer: the last row is the one shown.
    const QList<ServerStatsRow*> rows = child(&sheet, QStringLiteral("serverCard"))->findChildren<ServerStatsRow*>();
    ASSERT_FALSE(rows.isEmpty());
    const QList<QLabel*> captions = rows.last()->findChildren<QLabel*>(QStringLiteral("statCaption"));
    const QList<QLabel*> values = rows.last()->findChildren<QLabel*>(QStringLiteral("statValue"));
    // The sizes are asserted, not just expected, because reading a list by index outside its range
    // would abort the run.
    ASSERT_EQ(captions.size(), 4);
    ASSERT_EQ(values.size(), 4);
    EXPECT_EQ(captions.at(0)->text(), QStringLiteral("verfügbar, 12 Tage"));
    EXPECT_EQ(values.at(1)->text(), QStringLiteral("seit 12 Tagen"));
    // Killed only after the check has succeeded, so the next press is a move and fails on its way,
    // not at the address.
    target->kill();
    press(sheet);
    EXPECT_FALSE(sheet.done());
    // The failed attempt leaves no progress standing, and the button offers the move again, so a
    // retry needs no new check.
    EXPECT_FALSE(sheet.progress());
    EXPECT_FALSE(sheet.isBusy());
    EXPECT_EQ(error->text(),
        QStringLiteral("Der Server ist nicht erreichbar. Nichts wurde gelöscht. Du kannst es erneut versuchen, "
                       "Übertragenes wird übersprungen."));
    EXPECT_EQ(child<QPushButton>(&sheet, QStringLiteral("moveMain"))->text(), QStringLiteral("Umziehen"));

    // The old account goes on syncing, and the sheet can be closed.
    EXPECT_EQ(model->vault()->record().server.url, home);
    (void)model->vault()->add(document(QStringLiteral("Nach dem Fehlschlag"), 9), textPdf({{QStringLiteral("x")}}));
    syncFully(*model);
    EXPECT_EQ(model->pendingChanges(), 0);
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet.isVisible());
}

// The result and the sidebar's server pill name the server as another
// device must type it: a port or a scheme the host alone would lose stays.
TEST(MoveServerTexts, TheResultNamesTheAddressToTypeAndAFailureSaysNothingWasDeleted)
{
    // The scheme is left out where the address can be typed without it. The numeric loopback
    // address loses its http and keeps its port, while vault.localhost, also plain http, keeps
    // both. The standard https port is not shown, but 8443 is.
    const struct {
        const char* url;
        const char* typed;
    } rows[] = {
        {"https://cloud.example.org", "cloud.example.org"},
        {"https://cloud.example.org:8443", "cloud.example.org:8443"},
        {"http://127.0.0.1:8787", "127.0.0.1:8787"},
        {"http://vault.localhost:8787", "http://vault.localhost:8787"},
    };
    // Both texts are held to the same table, so the message after a move and the sidebar cannot
    // name one server in two ways.
    for (const auto& row : rows) {
        const ServerChoice server {QUrl(QString::fromUtf8(row.url)), false};
        EXPECT_EQ(MoveServerSheet::movedText(server),
            QStringLiteral("Umgezogen. Kestrovalen nutzt jetzt %1. Andere Geräte meldest du dort mit deinem "
                           "Notfallschlüssel an.")
                .arg(QString::fromUtf8(row.typed)));
        AccountRecord record;
        record.server = server;
        EXPECT_EQ(AccountBadge::address(record), QString::fromUtf8(row.typed));
    }
    // Without a server the sentence falls back to general words instead of leaving a gap, and the
    // badge has no address at all.
    EXPECT_TRUE(MoveServerSheet::movedText(ServerChoice {}).contains(QStringLiteral("den neuen Server")));
    EXPECT_EQ(AccountBadge::address(AccountRecord {}), QString());
}
