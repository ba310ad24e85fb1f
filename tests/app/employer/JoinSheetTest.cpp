// An employer's join link through the model to the invitation sheet, against
// the real server; the employer is played with the server's admin commands.
#include "EmployerTestSupport.h"

#include "app/employer/EmployerJoin.h"
#include "app/employer/JoinSheet.h"
#include "app/shell/RootView.h"
#include "kit/storage/Employers.h"
#include "kit/storage/Vault.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QTest>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Every wrapped line of the sheet has the height its text needs at the width
// it got, and the sheet holds its lowest widget.
void expectNothingCut(QWidget* sheet)
{
    QCoreApplication::sendPostedEvents();
    sheet->layout()->activate();
    int lowest = 0;
    for (QWidget* child : sheet->findChildren<QWidget*>()) {
        if (!child->isVisibleTo(sheet))
            continue;
        lowest = std::max(lowest, child->mapTo(sheet, QPoint(0, child->height())).y());
        auto* label = qobject_cast<QLabel*>(child);
        if (label && label->wordWrap() && !label->text().isEmpty()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
    }
    EXPECT_LE(lowest, sheet->height());
}

} // namespace

TEST_F(EmployerTest, AnInvitationLinkOpensTheSheetAndAcceptingBringsThePayslips)
{
    RootView root(model.get());
    root.resize(1000, 700);
    root.show();
    const QString token = employer.invite(QStringLiteral("Muster GmbH"));

    model->open(joinLink(server.baseUrl(), token));
    ASSERT_TRUE(model->pendingJoin());
    auto* sheet = root.findChild<JoinSheet*>();
    ASSERT_TRUE(sheet);
    waitUntil([&] { return sheet->join()->invitation() || sheet->join()->error(); });
    ASSERT_TRUE(sheet->join()->invitation()) << sheet->join()->error().value_or(QString()).toStdString();
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("joinHeadline"))->text(),
        QStringLiteral("Muster GmbH möchte dir deine Abrechnungen schicken."));
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("joinExplanation"))->text().count(QStringLiteral("Muster GmbH")), 2);
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("joinEmployee"))->text(), QStringLiteral("Erika Muster"));
    // The account's own server: no note about another one.
    EXPECT_FALSE(sheet->findChild<QWidget*>(QStringLiteral("joinOtherServer"))->isVisible());
    expectNothingCut(sheet);

    QTest::mouseClick(sheet->findChild<QAbstractButton*>(QStringLiteral("joinAccept")), Qt::LeftButton);
    waitUntil([&] { return sheet->join()->joined() || sheet->join()->error(); });
    ASSERT_TRUE(sheet->join()->joined()) << sheet->join()->error().value_or(QString()).toStdString();
    EXPECT_FALSE(sheet->findChild<QWidget*>(QStringLiteral("joinAccept"))->isVisible());
    EXPECT_FALSE(sheet->findChild<QWidget*>(QStringLiteral("joinLater"))->isVisible());
    EXPECT_TRUE(sheet->findChild<QWidget*>(QStringLiteral("joinDone"))->isVisible());
    EXPECT_TRUE(sheet->findChild<QWidget*>(QStringLiteral("joinJoined"))->isVisible());
    EXPECT_FALSE(sheet->findChild<QWidget*>(QStringLiteral("joinError"))->isVisible());
    expectNothingCut(sheet);
    const std::vector<CompanyLink> links = Employers::links(*model->vault());
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links.front().company, QStringLiteral("Muster GmbH"));

    // What the employer delivers now comes with the next sync.
    employer.send(links.front().id, QStringLiteral("Januar.pdf"), payslip(QStringLiteral("Januar")));
    syncFully(*model);
    waitUntil([&] { return model->documents().size() == 1; });

    QTest::mouseClick(sheet->findChild<QAbstractButton*>(QStringLiteral("joinDone")), Qt::LeftButton);
    EXPECT_FALSE(model->pendingJoin());
}

// A join that fails leaves who invites, and why, on screen, with
// "Annehmen" to try again: the server went away between the invitation and
// the answer.
TEST_F(EmployerTest, AJoinThatFailsKeepsTheInvitationOnScreen)
{
    const QString token = employer.invite(QStringLiteral("Muster GmbH"));
    JoinSheet sheet(model.get(), {QUrl(server.baseUrl()), token});
    sheet.show();
    waitUntil([&] { return sheet.join()->invitation() || sheet.join()->error(); });
    ASSERT_TRUE(sheet.join()->invitation()) << sheet.join()->error().value_or(QString()).toStdString();
    server.stop();
    QTest::mouseClick(sheet.findChild<QAbstractButton*>(QStringLiteral("joinAccept")), Qt::LeftButton);
    waitUntil([&] { return !sheet.join()->working(); });
    EXPECT_EQ(sheet.join()->error(), QStringLiteral("Der Server ist nicht erreichbar."));
    EXPECT_TRUE(sheet.findChild<QWidget*>(QStringLiteral("joinError"))->isVisible());
    for (const char* name : {"joinHeadline", "joinExplanation", "joinEmployee"}) {
        const auto* label = sheet.findChild<QLabel*>(QString::fromLatin1(name));
        EXPECT_TRUE(label->isVisible()) << name;
        EXPECT_FALSE(label->text().isEmpty()) << name;
    }
    EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("joinHeadline"))->text(),
        QStringLiteral("Muster GmbH möchte dir deine Abrechnungen schicken."));
    EXPECT_TRUE(sheet.findChild<QWidget*>(QStringLiteral("joinAccept"))->isEnabled());
    expectNothingCut(&sheet);
}

TEST_F(EmployerTest, ALinkToAnotherServerNamesItsHostAndUnsafeLinksNeverReachAServer)
{
    const QString token = employer.invite(QStringLiteral("Muster GmbH"));
    // The same server under another name counts as another server.
    const QString other = QStringLiteral("http://localhost:%1").arg(server.port());
    {
        JoinSheet sheet(model.get(), {QUrl(other), token});
        sheet.show();
        waitUntil([&] { return sheet.join()->invitation() || sheet.join()->error(); });
        ASSERT_TRUE(sheet.join()->invitation()) << sheet.join()->error().value_or(QString()).toStdString();
        EXPECT_TRUE(sheet.findChild<QWidget*>(QStringLiteral("joinOtherServer"))->isVisible());
        EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("joinOtherServer"))->text(),
            QStringLiteral("Abrechnungen kommen vom Server der Firma (localhost); deine Dokumente bleiben auf deinem Server."));
        expectNothingCut(&sheet);
        // "Nicht jetzt" just closes.
        QTest::mouseClick(sheet.findChild<QAbstractButton*>(QStringLiteral("joinLater")), Qt::LeftButton);
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_TRUE(Employers::links(*model->vault()).empty());
    }

    // The model takes no link to plain http off loopback or with a user name.
    for (const QString& server : {QStringLiteral("http://example.org"),
             QStringLiteral("http://erika@127.0.0.1:%1").arg(this->server.port())}) {
        model->open(joinLink(server, token));
        EXPECT_FALSE(model->pendingJoin()) << server.toStdString();
    }
    // Handed to the sheet anyway, it is refused before any request: the
    // token is valid, so a request would have loaded the invitation.
    JoinSheet sheet(model.get(), {QUrl(QStringLiteral("http://erika@127.0.0.1:%1").arg(server.port())), token});
    sheet.show();
    waitUntil([&] { return sheet.join()->invitation() || sheet.join()->error(); });
    EXPECT_FALSE(sheet.join()->invitation());
    EXPECT_FALSE(sheet.findChild<QWidget*>(QStringLiteral("joinAccept"))->isEnabled());
    EXPECT_TRUE(sheet.findChild<QWidget*>(QStringLiteral("joinError"))->isVisible());
}
