/*
 * Runs page lines through FormReader and checks the form, title, issuer, date and fields that come
 * out. The first tests exercise FormReader::Text, the row and pattern lookups, on small literal
 * texts. The fixture tests compare whole documents with their expected JSON, then read them again
 * with umlauts written out. The remaining tests build short pages with document(), read them
 * through readOrFail() and look up single fields with valueOf(). Where a row lies on the page
 * matters, because the letterhead can supply the issuer.
 */
#include "kit/extraction/FormReader.h"
#include "kit/extraction/FormReaderText.h"

#include "support/PayslipFixtures.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;
using FormReader::Text;

namespace {

// One line per row; rows start below the letterhead area unless told.
QList<TextLine> document(const QStringList& rows, double top = 0.3)
{
    QList<TextLine> lines;
    double y = top;
    for (const QString& row : rows) {
        lines.append(TextLine{row, 0, 0.1, y, 0.7, 0.012});
        // Moving down by 0.03 keeps the rows in reading order as separate lines: from the default
        // top, the third row lies at 0.36.
        y += 0.03;
    }
    return lines;
}

// Looking the key up first keeps an absent field apart from one with an empty value, since value()
// on a missing key would return a default field.
std::optional<FieldValue> valueOf(const FormReading& reading, const char* key)
{
    const QString name = QString::fromUtf8(key);
    if (!reading.fields.contains(name))
        return std::nullopt;
    return reading.fields.value(name).value;
}

// Throws because a gtest ASSERT needs a function returning void. The framework catches the
// exception and fails the calling test, so no caller goes on with an undetected form.
FormReading readOrFail(const QStringList& rows, double top = 0.3)
{
    const std::optional<FormReading> reading = FormReader::read(document(rows, top));
    if (!reading)
        throw std::runtime_error("no form detected");
    return *reading;
}

} // namespace

TEST(FormReaderTest, ReadsAmountsOfLabelledRows)
{
    const Text text({"Zeile 3 Bruttoarbeitslohn 51.000,00 51.600,00", "Lohnsteuer einbehalten",
                     "Lohnsteuer einbehalten 7.389,00", "Kirchensteuer 1.234 56", "Soli 12,5"});
    // The patterns are in lower case because rows are matched in normalised form, as the evidence
    // string in the first check shows.
    static const FixedRegex gross(u"bruttoarbeitslohn");
    static const FixedRegex tax(u"lohnsteuer einbehalten");
    static const FixedRegex church(u"kirchensteuer");
    static const FixedRegex soli(u"soli");
    // The last amount of the row wins: 51.600,00 gives 5160000 cents, not the 51.000,00 before it.
    // The normalised row comes back with it as evidence.
    EXPECT_EQ(text.amountInRow(gross), std::pair(qint64(5160000), QStringLiteral("zeile 3 bruttoarbeitslohn 51.000,00 51.600,00")));
    EXPECT_FALSE(text.amountInRow(tax)); // only the first row naming the label counts
    // A comma lost to a space is restored, so "1.234 56" counts as 1.234,56.
    EXPECT_EQ(text.amountInRow(church)->first, 123456);
    // One decimal does not make an amount.
    EXPECT_FALSE(text.amountInRow(soli));
}

TEST(FormReaderTest, ReadsTheTextOperations)
{
    const Text text({"Name des Arbeitgebers", "Nordwerk Maschinenbau GmbH", "Steuernummer", "60/123/45678",
                     "Anschrift", "Ab 12", "Die ersten sechs Monate gelten als Probezeit.",
                     "Die Probezeit beträgt 3 Monate.", "Wöchentliche Arbeitszeit 38,5 Stunden",
                     "Die Kündigungsfrist beträgt drei Monate zum Quartalsende.", "Ende"});
    static const FixedRegex employer(u"name des arbeitgebers");
    static const FixedRegex taxNumber(u"steuernummer");
    static const FixedRegex address(u"^anschrift");
    static const FixedRegex last(u"^ende");
    // The row below the label comes back as printed, capitals included, although the label was
    // matched in lower case. The next three checks show when that row is rejected.
    EXPECT_EQ(text.after(employer), QStringLiteral("Nordwerk Maschinenbau GmbH"));
    EXPECT_FALSE(text.after(taxNumber)); // digits
    EXPECT_FALSE(text.after(address));   // two letters
    EXPECT_FALSE(text.after(last));      // nothing follows

    static const FixedRegex probation(u"monate?.{0,40}probezeit");
    static const FixedRegex firstWord(u"monate gelten");
    static const FixedRegex unknownWord(u"sechs monate");
    // The count is the word directly before the match, so where the pattern starts matters. This
    // one starts at "monate" and finds "sechs" before it; the one starting at "sechs" finds
    // "ersten".
    EXPECT_EQ(text.countBefore(probation), 6);
    EXPECT_FALSE(text.countBefore(unknownWord)); // "ersten" is no count
    EXPECT_EQ(Text({"6 Monate gelten"}).countBefore(firstWord), 6);
    // countPattern places a count between the given lead-in and unit. Figures and number words
    // both work, and "monat" also accepts the ending in "Monaten".
    static const FixedRegex counted(Text::countPattern(u"probezeit.{0,80}?", u"monat"));
    EXPECT_EQ(text.countAfter(counted), 3);
    EXPECT_EQ(Text({"eine Probezeit von drei Monaten"}).countAfter(counted), 3);

    static const FixedRegex hours(uR"(arbeitszeit (\d{1,2}(?:,\d{1,2})?) stunden)");
    // The second argument picks the capture group. The pattern has one, holding "38,5", so asking
    // for group 2 gives nothing.
    EXPECT_EQ(text.decimal(hours, 1), 38.5);
    EXPECT_FALSE(text.decimal(hours, 2));
    // The notice is the term itself, without the words leading up to it or the full stop. A text
    // that names notice but states no term gives none.
    EXPECT_EQ(text.notice(), QStringLiteral("drei monate zum quartalsende"));
    EXPECT_FALSE(Text({"Kündigung jederzeit"}).notice());
    EXPECT_FALSE(Text({"Kündigungsfrist laut Gesetz"}).notice());

    static const FixedRegex heading(u"probezeit");
    // The number limits how far the search reaches. Behind the heading, " bis 30.09.2024" takes 15
    // characters, so 20 is enough and 10 is not.
    EXPECT_EQ(Text({"Probezeit bis 30.09.2024"}).dateAfter(heading, 20), noon(2024, 9, 30));
    EXPECT_FALSE(Text({"Probezeit bis 30.09.2024"}).dateAfter(heading, 10));
    // Here the first amount wins, unlike amountInRow, which takes the last.
    EXPECT_EQ(Text({"Probezeit 1.000,00 2.000,00"}).moneyAfter(heading, 40), 100000);

    // The party is what stands between "zwischen" and "und", without the article, the trailing
    // comma or the line break. With no "zwischen" there is no party, even if a company is named.
    EXPECT_EQ(Text::party(QStringLiteral("Zwischen der Nordwerk GmbH,\nund Herrn Beispiel")), QStringLiteral("Nordwerk GmbH"));
    EXPECT_EQ(Text::party(QStringLiteral("Arbeitsvertrag zwischen Hafen KG und Frau Muster")), QStringLiteral("Hafen KG"));
    EXPECT_FALSE(Text::party(QStringLiteral("Arbeitsvertrag mit Hafen KG")));
}

TEST(FormReaderTest, ReadsTheFixtureForms)
{
    for (const test::FixtureDocument& fixture :
         test::readFixtureDocuments(QDir(QStringLiteral(KESTROVALEN_FIXTURES)).filePath(QStringLiteral("payslips")))) {
        const std::string name = fixture.name.toStdString();
        const std::optional<FormReading> reading = FormReader::read(fixture.lines);
        if (fixture.isPayslip()) {
            EXPECT_FALSE(reading) << name; // payslips are no forms
            continue;
        }
        ASSERT_TRUE(reading) << name;
        EXPECT_EQ(reading->form.rawValue(), fixture.expected.value(QStringLiteral("form")).toString()) << name;
        EXPECT_EQ(reading->title, fixture.expected.value(QStringLiteral("title")).toString()) << name;
        // An issuer missing on either side turns into an empty string, so a fixture that leaves it
        // out expects none. The date below works the same way.
        EXPECT_EQ(reading->issuer.value_or(QString()), fixture.expected.value(QStringLiteral("issuer")).toString()) << name;
        EXPECT_EQ(reading->date ? test::berlinDay(*reading->date) : QString(),
                  fixture.expected.value(QStringLiteral("date")).toString())
            << name;
        const QJsonObject fields = fixture.expected.value(QStringLiteral("fields")).toObject();
        // Fields the reading is known to get wrong count in the benchmark's accuracy only.
        const QJsonArray misses = fixture.expected.value(QStringLiteral("misses")).toArray();
        // The loop below looks up expected keys, so this count is what catches a surplus field.
        // Keys listed as misses are still part of the count, though the loop skips them.
        EXPECT_EQ(reading->fields.size(), fields.size() + 1) << name; // and "form"
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            if (misses.contains(it.key()))
                continue;
            const std::optional<FieldValue> got =
                reading->fields.contains(it.key()) ? std::optional(reading->fields.value(it.key()).value) : std::nullopt;
            ASSERT_TRUE(got) << name << " " << it.key().toStdString();
            // Both sides are turned into text first, because one is a typed FieldValue and the
            // other a JSON value.
            EXPECT_EQ(test::fixtureText(*got), test::fixtureText(it.value())) << name << " " << it.key().toStdString();
        }
    }
    EXPECT_FALSE(FormReader::read({}));
}

TEST(FormReaderTest, ReadsEveryFixtureFormAlikeWithItsUmlautsWrittenOut)
{
    for (const test::FixtureDocument& fixture :
         test::readFixtureDocuments(QDir(QStringLiteral(KESTROVALEN_FIXTURES)).filePath(QStringLiteral("payslips")))) {
        if (fixture.isPayslip())
            continue;
        const std::string name = fixture.name.toStdString();
        // The copy detaches when its lines are changed, so fixture.lines keeps its umlauts for the
        // first of the two readings.
        QList<TextLine> lines = fixture.lines;
        for (TextLine& line : lines)
            line.text = test::withoutUmlauts(line.text);
        const std::optional<FormReading> written = FormReader::read(fixture.lines);
        const std::optional<FormReading> spelled = FormReader::read(lines);
        // Must be an ASSERT, since both readings are dereferenced from here on.
        ASSERT_TRUE(written && spelled) << name;
        EXPECT_EQ(spelled->form.rawValue(), written->form.rawValue()) << name;
        EXPECT_EQ(spelled->date, written->date) << name;
        EXPECT_EQ(spelled->title, test::withoutUmlauts(written->title)) << name;
        EXPECT_EQ(spelled->fields.keys(), written->fields.keys()) << name;
        for (auto it = written->fields.constBegin(); it != written->fields.constEnd(); ++it) {
            const FieldValue got = spelled->fields.value(it.key()).value;
            const FieldValue want = it.value().value;
            // Text the reading took from the page is spelled as the page was.
            EXPECT_TRUE(got == want || (want.text() && got.text() == test::withoutUmlauts(*want.text())))
                << name << " " << it.key().toStdString() << ": " << test::fixtureText(got).toStdString();
        }
    }
}

TEST(FormReaderTest, ReadsTaxCertificates)
{
    // The year from the body, amounts with their rows as evidence; line 22 is the employer's share.
    FormReading reading = readOrFail({"Hafen KG", "Lohnsteuerbescheinigung", "Kalenderjahr 2023",
                                      "Bruttoarbeitslohn 40.000,00",
                                      "22. Arbeitgeberanteil zur gesetzlichen Rentenversicherung 3.720,00",
                                      "Anschrift des Arbeitgebers", "12/345/67890"},
                                     0.05);
    // The heading has no year here, so it comes from "Kalenderjahr 2023". Title and date follow
    // from it, the date being noon on 1 January of that year.
    EXPECT_EQ(valueOf(reading, "year"), FieldValue::number(2023));
    EXPECT_EQ(reading.title, QStringLiteral("Lohnsteuerbescheinigung 2023"));
    EXPECT_EQ(reading.date, noon(2023, 1, 1));
    EXPECT_EQ(reading.fields.value(QStringLiteral("taxableGross")).evidence, QStringLiteral("bruttoarbeitslohn 40.000,00"));
    EXPECT_FALSE(valueOf(reading, "pension"));
    // Starting at 0.05 puts the first row in the letterhead, which supplies the issuer once the
    // labelled row is rejected.
    EXPECT_EQ(reading.issuer, QStringLiteral("Hafen KG")); // the row under the label is a tax number

    reading = readOrFail({"Lohnsteuerbescheinigung 1999", "Bruttoarbeitslohn 40.000,00",
                          "23. Arbeitnehmeranteil zur gesetzlichen Rentenversicherung 3.720,00"});
    EXPECT_FALSE(valueOf(reading, "year"));
    EXPECT_EQ(reading.title, QStringLiteral("Lohnsteuerbescheinigung"));
    EXPECT_FALSE(reading.date);
    EXPECT_EQ(valueOf(reading, "pension"), FieldValue::money(372000));
    EXPECT_EQ(reading.fields.value(QStringLiteral("year"), Field{}).evidence, std::nullopt);
}

TEST(FormReaderTest, ReadsATaxCertificatesYearFromItsHeadingHoweverItIsSpelled)
{
    // The spellings cover "für" with its umlaut, with the dots lost and written out, and extra
    // words before the year. The title is put together anew, so all of them end in the same one.
    for (const char* heading : {"Lohnsteuerbescheinigung 2023", "Lohnsteuerbescheinigung für 2023",
             "Lohnsteuerbescheinigung fur 2023", "Lohnsteuerbescheinigung fuer 2023",
             "LOHNSTEUERBESCHEINIGUNG FUER DAS JAHR 2023"}) {
        const FormReading reading = readOrFail({QString::fromUtf8(heading), "Bruttoarbeitslohn 40.000,00"});
        EXPECT_EQ(valueOf(reading, "year"), FieldValue::number(2023)) << heading;
        EXPECT_EQ(reading.title, QStringLiteral("Lohnsteuerbescheinigung 2023")) << heading;
    }
}

TEST(FormReaderTest, ReadsEmploymentContracts)
{
    // These two rows carry the words that detection needs as well as the party, so the cases below
    // can add a single clause and still be read as a contract.
    const QStringList head{"Arbeitsvertrag", "Zwischen der Hafen KG (Arbeitgeber) und Frau Muster (Arbeitnehmerin)"};
    FormReading reading = readOrFail(head + QStringList{"Das Arbeitsverhältnis ist befristet bis zum 31.12.2025."});
    // The end of a fixed term goes into its own field and must not pass for the date of the
    // document, which stays empty below.
    EXPECT_EQ(valueOf(reading, "endDate"), FieldValue::date(noon(2025, 12, 31)));
    EXPECT_EQ(reading.issuer, QStringLiteral("Hafen KG"));
    EXPECT_EQ(reading.title, QStringLiteral("Arbeitsvertrag Hafen KG"));
    EXPECT_FALSE(reading.date);

    // A yearly pay is no monthly salary: the bare pay word must start a word.
    for (const QString& yearly : {QStringLiteral("Die Jahresvergütung wird in 12 Raten gezahlt: 60.000,00 EUR."),
                                  QStringLiteral("Die Jahresvergütung beträgt 60.000,00 EUR."),
                                  QStringLiteral("Das Jahresbruttogehalt von 60.000,00 EUR.")}) {
        reading = readOrFail(head + QStringList{yearly});
        // 60.000,00 is 6000000 cents, and the 12 instalments in the first sentence must not be
        // mistaken for the amount. "Jahresvergütung" and "Jahresbruttogehalt" both contain a plain
        // pay word, which is what could wrongly fill "salary" as well.
        EXPECT_EQ(valueOf(reading, "salaryYear"), FieldValue::money(6000000)) << yearly.toStdString();
        EXPECT_FALSE(valueOf(reading, "salary")) << yearly.toStdString();
    }
    reading = readOrFail(head + QStringList{"Das Grundgehalt beträgt 4.000,00 EUR."});
    EXPECT_EQ(valueOf(reading, "salary"), FieldValue::money(400000));
    reading = readOrFail(head + QStringList{"Die Vergütung beträgt monatlich 4.000,00 EUR."});
    EXPECT_EQ(valueOf(reading, "salary"), FieldValue::money(400000));

    // "nachträglich" is no amendment; a Nachtrag or a raise is one.
    reading = readOrFail(head + QStringList{"Das Gehalt wird nachträglich gezahlt."});
    EXPECT_FALSE(valueOf(reading, "amendment"));
    for (const QString& words : {QStringLiteral("Nachtrag zum Arbeitsvertrag"), QStringLiteral("Gehaltserhöhung ab Mai")}) {
        reading = readOrFail(head + QStringList{words});
        // The field holds the fixed word "Nachtrag" even when the page speaks of a raise. The
        // title then drops the party, although the head still names one.
        EXPECT_EQ(valueOf(reading, "amendment"), FieldValue::text(QStringLiteral("Nachtrag"))) << words.toStdString();
        EXPECT_EQ(reading.title, QStringLiteral("Nachtrag zum Arbeitsvertrag"));
    }

    // Without a party or a letterhead the title stays plain.
    reading = readOrFail({"Arbeitsvertrag", "Der Arbeitnehmer arbeitet 40 Stunden in der Woche."});
    EXPECT_EQ(reading.title, QStringLiteral("Arbeitsvertrag"));
    EXPECT_EQ(valueOf(reading, "weeklyHours"), FieldValue::number(40));
}

TEST(FormReaderTest, ReadsIdentityDocumentsPolicesAndPensionStatements)
{
    FormReading reading = readOrFail({"Reisepass", "Personalausweis", "ausgestellt 01.02.2020", "09.10.2030"});
    // Both document names are on the page, and the identity card wins although the passport comes
    // first.
    EXPECT_EQ(valueOf(reading, "documentType"), FieldValue::text(QStringLiteral("Personalausweis")));
    EXPECT_EQ(valueOf(reading, "expires"), FieldValue::date(noon(2030, 10, 9))); // the latest date
    reading = readOrFail({"Führerschein"});
    EXPECT_EQ(reading.title, QStringLiteral("Führerschein"));
    EXPECT_FALSE(reading.date);
    // The form and the document type; with no date on the page there is no "expires" entry at all.
    EXPECT_EQ(reading.fields.size(), 2);

    reading = readOrFail({"Versicherungsschein-Nr.: ab-123/45", "Monatsbeitrag 20,00 EUR", "Jahresbeitrag 230,00 EUR"});
    // The number is returned in capitals although the page has it in small letters.
    EXPECT_EQ(valueOf(reading, "policyNumber"), FieldValue::text(QStringLiteral("AB-123/45")));
    // The yearly premium is preferred to the monthly one printed before it, and the interval must
    // name the same row as the amount.
    EXPECT_EQ(valueOf(reading, "premium"), FieldValue::money(23000));
    EXPECT_EQ(valueOf(reading, "premiumInterval"), FieldValue::text(QStringLiteral("jährlich")));
    EXPECT_EQ(reading.title, QStringLiteral("Versicherung"));
    EXPECT_FALSE(reading.date);

    // 210 characters push the date out of the stretch searched first, which forces the fallback to
    // the whole text.
    const QString filler(210, u'x');
    reading = readOrFail({"Renteninformation der Deutschen Rentenversicherung", filler, "Stand 01.07.2025"});
    EXPECT_EQ(reading.date, noon(2025, 7, 1)); // beyond the window: the first date of the text
    EXPECT_EQ(reading.title, QStringLiteral("Renteninformation 2025"));
    reading = readOrFail({"Renteninformation", "Rentenversicherung"});
    EXPECT_EQ(reading.title, QStringLiteral("Renteninformation"));
    // The issuer is given by its full name, although "Deutsche" is not on this page.
    EXPECT_EQ(reading.issuer, QStringLiteral("Deutsche Rentenversicherung"));
}
