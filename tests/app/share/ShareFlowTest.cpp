// The share sheet and the list of links against the real server, with the
// recipient played over plain HTTP from the link alone.
#include "AccountFixture.h"
#include "WidgetTestSupport.h"
#include "support/HttpClient.h"
#include "support/RecognitionFixtures.h"

#include "app/look/AsyncButton.h"
#include "app/share/ShareSheet.h"
#include "app/share/SharedLinksSection.h"
#include "kit/crypto/Share.h"
#include "server/Database.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPdfDocument>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTest>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

Document payslip(int month)
{
    Document d;
    d.id = QUuid::createUuid();
    d.kind = DocumentKind::payslip;
    d.title = QStringLiteral("Lohnabrechnung %1/2026").arg(month);
    d.date = utcDay(2026, month, 1);
    d.createdAt = utcDay(2026, month, 3);
    d.modifiedAt = d.createdAt;
    d.fileType = QStringLiteral("application/pdf");
    d.pageCount = 1;
    return d;
}

// What the recipient gets for a link: the server's status and the body.
struct Fetched {
    int status = 0;
    QByteArray body;
};

Fetched fetch(const QString& link)
{
    const QUrl url(link.section(u'#', 0, 0));
    httplib::Client client = httpClient(url.host().toStdString(), url.port());
    // What the link's page fetches once the recipient opens the documents.
    const auto answer = client.Get((url.path() + QStringLiteral("/bundle")).toStdString());
    if (!answer)
        throw std::runtime_error("share download failed");
    return {answer->status, QByteArray::fromStdString(answer->body)};
}

QString pdfText(const QByteArray& pdf)
{
    // Loading from a file is synchronous; from a device it is not.
    QTemporaryFile file;
    if (!file.open() || file.write(pdf) != pdf.size() || !file.flush())
        throw std::runtime_error("cannot write the shared PDF");
    QPdfDocument document;
    if (document.load(file.fileName()) != QPdfDocument::Error::None)
        return {};
    QString text;
    for (int page = 0; page < document.pageCount(); ++page)
        text += document.getAllText(page).text() + QLatin1Char('\n');
    return text;
}

QString createLink(ShareSheet& sheet)
{
    auto* create = child<AsyncButton>(&sheet, QStringLiteral("createLink"));
    QTest::mouseClick(create, Qt::LeftButton);
    waitUntil([&] { return !create->isRunning(); });
    return sheet.link().value_or(QString());
}

void choose(QWidget* sheet, const QString& picker, const QString& label)
{
    for (QPushButton* button : child(sheet, picker)->findChildren<QPushButton*>()) {
        if (button->text() == label) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
    throw std::runtime_error("no choice " + label.toStdString());
}

// Moves every share's expiry into the past, as time passing on the server would.
void expireShares(ServerProcess& server)
{
    server.stop();
    {
        server::Database db(server.dataDir() + QStringLiteral("/server.sqlite"));
        db.execute("UPDATE shares SET expires_at = 1");
    }
    server.restart();
}

} // namespace

TEST_F(AccountTest, ThreePayslipsAreSharedWithTheirPurposeStampedAndTheLinkEndsAsAsked)
{
    (void)createAccount(userToken(m_server));
    auto model = startedModel();
    waitUntil([&] { return model->vault()->client().userToken().has_value(); });
    QMap<QString, QByteArray> originals;
    for (int month : {1, 2, 3, 4}) {
        const Document stored = model->vault()->add(payslip(month), textPdf({{QStringLiteral("Monat %1").arg(month)}}));
        originals.insert(stored.title, textPdf({{QStringLiteral("Monat %1").arg(month)}}));
    }
    await(model->reload());
    ASSERT_EQ(model->documents().size(), 4);

    ShareSheet sheet(model.get(), {});
    sheet.show();
    EXPECT_FALSE(child(&sheet, QStringLiteral("createLink"))->isEnabled());
    QTest::mouseClick(child<QPushButton>(&sheet, QStringLiteral("presetPayslips")), Qt::LeftButton);
    EXPECT_EQ(sheet.selected().size(), 3);
    EXPECT_EQ(child<QLabel>(&sheet, QStringLiteral("shareCount"))->text(), QStringLiteral("3\u00A0Dokumente"));
    auto* list = child<QListWidget>(&sheet, QStringLiteral("shareCandidates"));
    EXPECT_EQ(list->item(3)->text(), QStringLiteral("Lohnabrechnung 1/2026"));
    EXPECT_EQ(list->item(3)->checkState(), Qt::Unchecked);

    auto* stamp = child<QCheckBox>(&sheet, QStringLiteral("shareStamp"));
    EXPECT_FALSE(stamp->isEnabled());
    child<QLineEdit>(&sheet, QStringLiteral("sharePurpose"))->setText(QStringLiteral("  Nur für die Bank "));
    EXPECT_TRUE(stamp->isEnabled());
    choose(&sheet, QStringLiteral("sharePickerViews"), QStringLiteral("3"));
    choose(&sheet, QStringLiteral("sharePickerDays"), QStringLiteral("1 Tag"));

    const QString link = createLink(sheet);
    ASSERT_FALSE(link.isEmpty()) << sheet.error().value_or(QString()).toStdString();
    EXPECT_TRUE(link.startsWith(m_server.baseUrl() + QStringLiteral("/s/"))) << link.toStdString();
    // The key travels only in the fragment: 43 characters of Base64URL.
    const QString key = link.section(u'#', 1);
    EXPECT_EQ(key.size(), 43);
    EXPECT_EQ(child<QPlainTextEdit>(&sheet, QStringLiteral("shareLink"))->toPlainText(), link);
    EXPECT_TRUE(child<QLabel>(&sheet, QStringLiteral("shareSummary"))->text().contains(QStringLiteral("höchstens 3-mal")));
    QTest::mouseClick(child<QPushButton>(&sheet, QStringLiteral("copyLink")), Qt::LeftButton);
    EXPECT_EQ(child<QPushButton>(&sheet, QStringLiteral("copyLink"))->text(), QStringLiteral("Kopiert"));

    // The recipient: the bundle in the model's order, the purpose as note and on every page.
    const Fetched first = fetch(link);
    ASSERT_EQ(first.status, 200);
    const Share::Opened opened = Share::open(first.body, key);
    EXPECT_EQ(opened.note, QStringLiteral("Nur für die Bank"));
    ASSERT_EQ(opened.files.size(), 3u);
    EXPECT_EQ(opened.files[0].name, QStringLiteral("Lohnabrechnung 4-2026.pdf"));
    EXPECT_EQ(opened.files[2].name, QStringLiteral("Lohnabrechnung 2-2026.pdf"));
    for (const Share::File& file : opened.files) {
        EXPECT_EQ(file.type, QStringLiteral("application/pdf"));
        const QString text = pdfText(file.data);
        EXPECT_TRUE(text.contains(QStringLiteral("Nur für die Bank"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Monat"))) << text.toStdString();
    }

    // Three views, then the link is used up.
    EXPECT_EQ(fetch(link).status, 200);
    EXPECT_EQ(fetch(link).status, 200);
    EXPECT_EQ(fetch(link).status, 410);

    // A second link without limit, revoked from the list: it ends at once.
    ShareSheet second(model.get(), {model->documents().first().id});
    second.show();
    child<QCheckBox>(&second, QStringLiteral("shareStamp"))->setChecked(false);
    const QString open = createLink(second);
    ASSERT_FALSE(open.isEmpty());
    EXPECT_EQ(fetch(open).status, 200);
    SharedLinksSection links(model.get());
    links.show();
    waitUntil([&] { return links.links().size() == 2; });
    QList<AsyncButton*> revokes = links.findChildren<AsyncButton*>(QStringLiteral("revokeLink"));
    ASSERT_EQ(revokes.size(), 1);
    // Pressed as a button, not at a point: a fresh row may not be laid out yet.
    revokes.first()->click();
    waitUntil([&] { return links.links().size() == 2 && !links.links().first().live; });
    QCoreApplication::processEvents();
    EXPECT_EQ(fetch(open).status, 410);
    QStringList statuses;
    for (QLabel* label : links.findChildren<QLabel*>(QStringLiteral("linkStatus")))
        statuses << label->text();
    EXPECT_TRUE(statuses.contains(QStringLiteral("Zurückgezogen · 1\u00A0Aufruf"))) << statuses.join(u'|').toStdString();
    EXPECT_TRUE(statuses.contains(QStringLiteral("Abgelaufen · 3 von 3\u00A0Aufrufen")));
    EXPECT_TRUE(links.findChildren<AsyncButton*>(QStringLiteral("revokeLink")).isEmpty());

    // A third link ends when its time is up.
    ShareSheet third(model.get(), {model->documents().first().id});
    third.show();
    const QString timed = createLink(third);
    ASSERT_FALSE(timed.isEmpty());
    expireShares(m_server);
    EXPECT_EQ(fetch(timed).status, 410);
}

TEST_F(AccountTest, WithoutTheAccountServiceEverythingIsSealedButNothingUploaded)
{
    // An account made with "Neues Konto erstellen": a recovery key, no account service.
    (void)createAccount();
    auto model = startedModel();

    // An empty archive: the list and the preset say there is nothing to pick.
    {
        ShareSheet empty(model.get(), {});
        empty.show();
        EXPECT_FALSE(child(&empty, QStringLiteral("shareCandidates"))->isVisible());
        EXPECT_TRUE(child(&empty, QStringLiteral("shareEmpty"))->isVisible());
        EXPECT_EQ(child<QLabel>(&empty, QStringLiteral("shareEmpty"))->text(), QStringLiteral("Im Archiv sind noch keine Dokumente."));
        auto* preset = child<QPushButton>(&empty, QStringLiteral("presetPayslips"));
        EXPECT_EQ(preset->text(), QStringLiteral("Keine Lohnabrechnungen im Archiv"));
        EXPECT_FALSE(preset->isEnabled());
    }

    (void)model->vault()->add(payslip(5), textPdf({{QStringLiteral("Mai")}}));
    await(model->reload());
    ShareSheet sheet(model.get(), {model->documents().first().id});
    sheet.show();
    EXPECT_EQ(child<QLabel>(&sheet, QStringLiteral("shareCount"))->text(), QStringLiteral("1\u00A0Dokument"));
    EXPECT_TRUE(child(&sheet, QStringLiteral("shareCandidates"))->isVisible());
    EXPECT_FALSE(child(&sheet, QStringLiteral("shareEmpty"))->isVisible());
    EXPECT_EQ(child<QPushButton>(&sheet, QStringLiteral("presetPayslips"))->text(), QStringLiteral("Letzte Lohnabrechnung"));
    // Said on the first face, before anything is filled in, in the words of
    // the first run (the user made an account with a recovery key), and the
    // button that could only fail is off.
    auto* notice = child<QLabel>(&sheet, QStringLiteral("shareNoAccount"));
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("Dein Konto hängt allein an deinem Notfallschlüssel.")))
        << notice->text().toStdString();
    EXPECT_FALSE(notice->text().contains(QStringLiteral("ohne ein solches Konto")));
    EXPECT_FALSE(child(&sheet, QStringLiteral("createLink"))->isEnabled());
    // Nor do the choices stay open that could come to nothing.
    for (const char* dim : {"presetPayslips", "shareCandidates", "sharePickerDays", "sharePickerViews", "sharePurpose",
             "shareStamp"})
        EXPECT_FALSE(child(&sheet, QString::fromUtf8(dim))->isEnabled()) << dim;
    EXPECT_TRUE(child(&sheet, QStringLiteral("shareCancel"))->isEnabled());
    // Reached all the same, the attempt seals everything and uploads nothing.
    await(sheet.create());
    EXPECT_FALSE(sheet.link().has_value());
    auto* error = child<QLabel>(&sheet, QStringLiteral("shareError"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Teilen geht mit einem Kestrovalen-Konto. Melde dich in den Einstellungen an."));
}

TEST_F(AccountTest, TickingADocumentMovesItAmongTheSelectedAndEscapeCloses)
{
    (void)createAccount();
    auto model = startedModel();
    for (int month : {2, 6, 9})
        (void)model->vault()->add(payslip(month), textPdf({{QStringLiteral("Monat")}}));
    await(model->reload());
    const QUuid oldest = model->documents().last().id;
    ShareSheet sheet(model.get(), {oldest});
    sheet.show();
    auto* list = child<QListWidget>(&sheet, QStringLiteral("shareCandidates"));
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("Lohnabrechnung 2/2026"));
    EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
    list->item(2)->setCheckState(Qt::Checked);
    waitUntil([&] { return sheet.selected().size() == 2; });
    QCoreApplication::processEvents();
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("Lohnabrechnung 6/2026"));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("Lohnabrechnung 2/2026"));
    EXPECT_EQ(child<QLabel>(&sheet, QStringLiteral("shareCount"))->text(), QStringLiteral("2\u00A0Dokumente"));
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet.isVisible());
}
