/*
 * Pins down how a document's text is sorted into a kind and how a date becomes a month title.
 * Short hand-written texts fix the expected kinds, including ties and near misses. The fixture
 * documents are then classified twice, as they are and with umlauts written out, and the two
 * results must agree. The title tests use instants near a month's end, where UTC and Berlin fall
 * in different months.
 */
#include "kit/core/Calendar.h"
#include "kit/model/Classifier.h"

#include "support/PayslipFixtures.h"
#include "support/TestUtil.h"

using namespace kestrovalen;

TEST(Classifier, CountsKeywordsAndKeepsTiesForTheEarlierRule)
{
    // Some rows differ by a single word to show where the result tips. "Brutto Netto" is still
    // other, and a third payslip word makes it a payslip. Two tax words against two invoice words
    // stay tax, the earlier rule; adding Umsatzsteuer makes it three to two for invoice.
    const struct {
        const char16_t* text;
        DocumentKind kind;
    } cases[] = {
        { u"", DocumentKind::other },
        { u"Einkaufsliste Milch Brot", DocumentKind::other },
        { u"Brutto Netto", DocumentKind::other },
        { u"Brutto Netto Lohnsteuer", DocumentKind::payslip },
        { u"Zeugnis", DocumentKind::certificate },
        { u"Reisepass", DocumentKind::identity },
        { u"FÜHRERSCHEIN", DocumentKind::identity },
        { u"FINANZAMT Steuernummer", DocumentKind::tax },
        { u"Finanzamt Steuernummer Zahlbar bis Gesamtbetrag", DocumentKind::tax },
        { u"Finanzamt Steuernummer Zahlbar bis Gesamtbetrag Umsatzsteuer", DocumentKind::invoice },
        // One stretch counts for several keywords: lohnsteuer, lohnsteuerbescheinigung, bescheinigung.
        { u"Lohnsteuerbescheinigung Brutto Netto Finanzamt", DocumentKind::payslip },
        { u"Lohnsteuerbescheinigung Brutto Netto Finanzamt Steuer-ID Steuernummer", DocumentKind::tax },
        { u"Kündigungsfrist Laufzeit", DocumentKind::contract },
        // Printed without umlauts, as the form reader reads it too.
        { u"Mietvertrag über die Wohnung. Die Kuendigungsfrist betraegt drei Monate.", DocumentKind::contract },
        { u"FUEHRERSCHEIN", DocumentKind::identity },
        { u"Reisepaß", DocumentKind::identity },
        // A keyword broken over two lines is one keyword.
        { u"Rechnung 4711\nZahlbar\nbis 30.04.", DocumentKind::invoice },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Classifier::kind(QStringView(c.text)), c.kind) << QString::fromUtf16(c.text).toStdString();
}

TEST(Classifier, ClassesEveryFixtureAlikeWithItsUmlautsWrittenOut)
{
    const QDir fixtures(QStringLiteral(KESTROVALEN_FIXTURES "/payslips"));
    QList<std::pair<QString, QString>> documents;
    for (const test::FixtureDocument& fixture : test::readFixtureDocuments(fixtures.path()))
        documents.append({fixture.name, joinedText(fixture.lines)});
    // Layouts hold placed pieces of text on pages rather than lines, so each piece becomes a line
    // of its own in reading order of the file.
    for (const QString folder : {QStringLiteral("layouts"), QStringLiteral("certificates")}) {
        for (const test::FixtureLayout& layout : test::readFixtureLayouts(fixtures.filePath(folder))) {
            QStringList texts;
            for (const test::PlacedPage& page : layout.pages)
                for (const test::PlacedText& placed : page)
                    texts << placed.text;
            documents.append({layout.name, texts.join(QLatin1Char('\n'))});
        }
    }
    // Without this minimum, a wrong fixture path could leave the list empty and the loop below
    // would pass without comparing anything.
    ASSERT_GE(documents.size(), 15);
    // The expected value is the classifier's own answer for the unchanged text, so this proves
    // agreement between the spellings, not that the kind is right.
    for (const auto& [name, text] : documents)
        EXPECT_EQ(Classifier::kind(test::withoutUmlauts(text)), Classifier::kind(text)) << name.toStdString();
}

TEST(Classifier, MonthTitleIsTakenInBerlin)
{
    EXPECT_EQ(Classifier::monthTitle(Calendar::date(2024, 3, 15).value()), u"März 2024"_qs);
    // 23:30 UTC on 31 January is February in Berlin, whatever the device's zone.
    EXPECT_EQ(Classifier::monthTitle(QDateTime(QDate(2024, 1, 31), QTime(23, 30), Qt::UTC)), u"Februar 2024"_qs);
    // Berlin is one hour ahead in winter, so this is exactly midnight on 1 January: month and year
    // both change.
    EXPECT_EQ(Classifier::monthTitle(QDateTime(QDate(2023, 12, 31), QTime(23, 0), Qt::UTC)), u"Januar 2024"_qs);
}
