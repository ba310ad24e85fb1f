// The share sheet's decisions apart from widgets and server: list order, the
// payslip preset, file names, purpose and the summary line.
#include "WidgetTestSupport.h"
#include "app/share/ShareComposer.h"
#include "kit/reader/ReaderError.h"

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// The date is the one on the document and may be missing; the creation time then stands in for it
// when lists are sorted. The modification time is left unset.
Document document(const QString& title, DocumentKind kind, std::optional<QDateTime> date,
    const QDateTime& created = utcDay(2026, 1, 1), const QString& type = QStringLiteral("application/pdf"))
{
    Document d;
    d.id = QUuid::createUuid();
    d.title = title;
    d.kind = kind;
    d.date = date;
    d.createdAt = created;
    d.fileType = type;
    return d;
}

QStringList titles(const QList<Document>& documents)
{
    QStringList list;
    for (const Document& d : documents)
        list << d.title;
    return list;
}

} // namespace

TEST(ShareComposer, SelectedComeFirstThenTheLatestAndUndatedOnesByCreation)
{
    const QList<Document> documents {
        document(QStringLiteral("Mai"), DocumentKind::payslip, utcDay(2026, 5, 1)),
        document(QStringLiteral("Undatiert"), DocumentKind::other, std::nullopt, utcDay(2026, 6, 1)),
        document(QStringLiteral("Januar"), DocumentKind::payslip, utcDay(2026, 1, 1)),
        document(QStringLiteral("März"), DocumentKind::invoice, utcDay(2026, 3, 1)),
    };
    // The undated document is placed by its creation on 1 June, ahead of Mai on 1 May, März and
    // Januar.
    EXPECT_EQ(titles(ShareComposer::candidates(documents, {})),
        (QStringList {QStringLiteral("Undatiert"), QStringLiteral("Mai"), QStringLiteral("März"), QStringLiteral("Januar")}));
    // Selection only lifts documents to the top. Within each group the latest still comes first,
    // so März precedes Januar although Januar was named first.
    EXPECT_EQ(titles(ShareComposer::candidates(documents, {documents[2].id, documents[3].id})),
        (QStringList {QStringLiteral("März"), QStringLiteral("Januar"), QStringLiteral("Undatiert"), QStringLiteral("Mai")}));
}

TEST(ShareComposer, ThePresetTakesTheThreeLatestPayslipsAndUndatedOnlyWhenShort)
{
    QList<Document> documents;
    // The months are out of order on purpose. Indexes 0 to 4 hold February, July, April, September
    // and January; the undated payslip follows at 5 and the invoice at 6.
    for (int month : {2, 7, 4, 9, 1})
        documents << document(QStringLiteral("Lohn %1").arg(month), DocumentKind::payslip, utcDay(2026, month, 1));
    // Created later than all the others, this one would win if creation time counted here as it
    // does in the candidate list. Payslips with a date must come first.
    documents << document(QStringLiteral("Ohne Datum"), DocumentKind::payslip, std::nullopt, utcDay(2027, 1, 1));
    documents << document(QStringLiteral("Rechnung"), DocumentKind::invoice, utcDay(2026, 12, 1));
    // September, July and April are taken. The December invoice is later than all of them but is
    // no payslip.
    EXPECT_EQ(ShareComposer::lastPayslips(documents), (QSet<QUuid> {documents[1].id, documents[2].id, documents[3].id}));
    // With only one dated payslip there is room left, so the undated one is taken too. The invoice
    // never fills a gap, which leaves two.
    const QList<Document> two {documents[0], documents[5], documents[6]};
    EXPECT_EQ(ShareComposer::lastPayslips(two), (QSet<QUuid> {documents[0].id, documents[5].id}));
    EXPECT_TRUE(ShareComposer::lastPayslips({documents[6]}).isEmpty());

    // The preset names what it selects, and offers nothing it cannot select.
    EXPECT_EQ(ShareComposer::presetText(documents), QStringLiteral("Letzte 3 Lohnabrechnungen"));
    EXPECT_EQ(ShareComposer::presetText(two), QStringLiteral("Letzte 2 Lohnabrechnungen"));
    // A single payslip is named without a number.
    EXPECT_EQ(ShareComposer::presetText({documents[0], documents[6]}), QStringLiteral("Letzte Lohnabrechnung"));
    EXPECT_EQ(ShareComposer::presetText({documents[6]}), std::nullopt);
    EXPECT_EQ(ShareComposer::presetText({}), std::nullopt);
}

TEST(ShareComposer, FileNamesPurposeAndSummary)
{
    const QList<Document> documents {
        document(QStringLiteral("Lohn"), DocumentKind::payslip, std::nullopt),
        document(QStringLiteral("Lohn"), DocumentKind::payslip, std::nullopt),
        document(QStringLiteral("Lohn"), DocumentKind::payslip, std::nullopt, {}, QStringLiteral("image/jpeg")),
        document(QStringLiteral("A/B"), DocumentKind::other, std::nullopt, {}, QStringLiteral("text/plain")),
    };
    // Names are kept apart without regard to their extension, and the suffix is added to the name
    // tried last. The third Lohn finds both Lohn and Lohn (2) taken and becomes Lohn (2) (2),
    // though no other file ends in .jpg. The slash turns into a dash, and text/plain gets the
    // general ending .bin.
    EXPECT_EQ(ShareComposer::fileNames(documents),
        (QStringList {QStringLiteral("Lohn.pdf"), QStringLiteral("Lohn (2).pdf"), QStringLiteral("Lohn (2) (2).jpg"),
            QStringLiteral("A-B.bin")}));

    EXPECT_EQ(ShareComposer::purpose(QStringLiteral(" \tNur für die Bank \t")), QStringLiteral("Nur für die Bank"));
    EXPECT_TRUE(ShareComposer::purpose(QStringLiteral("  \t ")).isEmpty());
    EXPECT_EQ(ShareComposer::countText(1), QStringLiteral("1\u00A0Dokument"));
    EXPECT_EQ(ShareComposer::countText(2), QStringLiteral("2\u00A0Dokumente"));

    const QDateTime now = utcDay(2026, 12, 14);
    // The first argument is the limit of views, where 0 means none and leaves the phrase about it
    // out. The second is the number of days: 14 December plus 7 gives the 21st.
    const QString unlimited = ShareComposer::summary(0, 7, now);
    EXPECT_TRUE(unlimited.startsWith(QStringLiteral("Wer den Link hat, kann die Dokumente öffnen, bis ")));
    EXPECT_TRUE(unlimited.contains(QStringLiteral("21. Dezember 2026")));
    EXPECT_TRUE(ShareComposer::summary(1, 1, now).startsWith(
        QStringLiteral("Wer den Link hat, kann die Dokumente öffnen, höchstens 1-mal, bis ")));
    EXPECT_TRUE(unlimited.endsWith(
        QStringLiteral(". Unter Einstellungen → Kestrovalen-Konto kannst du ihn jederzeit zurückziehen.")));

    // A JPEG is never stamped; a PDF that cannot be stamped travels as it is.
    const auto files = ShareComposer::files({documents[2], documents[0]}, {QByteArray("jpeg"), QByteArray("kein pdf")},
        QStringLiteral("Zweck"), true);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].data, QByteArray("jpeg"));
    EXPECT_EQ(files[1].data, QByteArray("kein pdf"));
    // Names follow the order of this call: the JPEG comes first and takes the plain Lohn, so the
    // PDF gets the suffix it did not have above.
    EXPECT_EQ(files[1].name, QStringLiteral("Lohn (2).pdf"));

    // The stamp is drawn by a reader; one that had to be ended does not let
    // the file go unstamped behind the user's back.
    ReaderLimits crashing;
    // Only the program is exchanged; the other limits keep their defaults.
    crashing.program = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    // Here the call must throw instead of returning the bytes unchanged, as it did for the
    // unreadable PDF above. The caller then has no file to send.
    EXPECT_THROW((void)ShareComposer::files({documents[0]}, {QByteArray("READER-CRASH\n%PDF-1.4")},
                     QStringLiteral("Zweck"), true, crashing),
        ReaderError);
}
