/*
 * Checks how payslip text becomes amounts, from grouping lines into rows up to whole fixture
 * documents. The synthetic cases place text at page coordinates, with y growing downward, and many
 * sit just inside and just outside a limit, so a changed tolerance shows up as a failure. Two
 * results matter: the final value of a field in cents, and the scored alternatives it was chosen
 * from. They can differ, since settling a doubly claimed amount or completing a cut-off one
 * changes the values and leaves the alternatives as found. The last two tests read stored
 * documents and compare against their expected values and against the same text with its umlauts
 * spelled out.
 */
#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/Money.h"

#include "support/PayslipFixtures.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// The width given to one character when a test names none; the column tests compute cell centres
// from it, so changing it moves their cells.
constexpr double charWidth = 0.0072;

// A negative width means one derived from the text: "Gesamtbrutto" has 12 characters and becomes
// 0.0864 wide. With the default height of 0.012 the row tolerance is 0.6 × 0.012 = 0.0072, so
// lines placed 0.0175 or 0.02 apart stay in separate rows.
TextLine L(const QString& text, double x, double y, double width = -1, qint64 page = 0, double height = 0.012)
{
    // The page comes second in the aggregate but after the width in the parameters, so the order
    // here must follow the aggregate.
    return TextLine{text, page, x, y, width < 0 ? text.size() * charWidth : width, height};
}

// An empty optional means the field has no value, which is different from a value of 0.
// EXPECT_FALSE on this result therefore tests for absence and would fail on an amount of 0,00.
std::optional<qint64> valueOf(const PayslipExtractor::Result& result, PayslipField field)
{
    if (!result.values.contains(field))
        return std::nullopt;
    return result.values.value(field).cents;
}

// Reads the first alternative, not the final value, so the score is the one given while searching.
// The tests dereference the result directly, so the field must have at least one alternative
// there.
std::optional<double> bestScore(const PayslipExtractor::Result& result, PayslipField field)
{
    const QList<PayslipExtractor::Candidate> list = result.alternatives.value(field);
    return list.isEmpty() ? std::nullopt : std::optional(list.front().score);
}

// Builds a new extractor for each call, so labels learned in one check cannot reach the next.
PayslipExtractor::Result extract(const QList<TextLine>& lines, PayslipExtractor::Learned learned = {})
{
    return PayslipExtractor(std::move(learned)).extract(lines);
}

} // namespace

// Both lines of a pair have the same height, so the distance between their centres is simply the
// difference of their y. The tolerance is 0.0375, and the pairs lie 0.037 and 0.038 apart.
TEST(PayslipExtractorTest, GroupsLinesIntoRows)
{
    // Centres 0.037 apart join (tolerance 0.6 × 0.0625), 0.038 apart do not.
    auto rows = PayslipExtractor::rows({L("b", 0.5, 0.25, 0.1, 0, 0.0625), L("a", 0.1, 0.287, 0.1, 0, 0.0625)});
    // Asserted, not expected, because the next line indexes into the first row.
    ASSERT_EQ(rows.size(), 1);
    // The line "b" is given first and stands slightly higher, so neither input order nor height
    // decides the order within a row, only x.
    EXPECT_EQ(rows.at(0).at(0).text, "a"); // left to right
    rows = PayslipExtractor::rows({L("a", 0.1, 0.25, 0.1, 0, 0.0625), L("b", 0.5, 0.288, 0.1, 0, 0.0625)});
    EXPECT_EQ(rows.size(), 2);

    // Thin lines get the floor of 0.004.
    EXPECT_EQ(PayslipExtractor::rows({L("a", 0.1, 0.5, 0.1, 0, 0.005), L("b", 0.5, 0.5039, 0.1, 0, 0.005)}).size(), 1);
    // Here 0.6 × 0.005 is just 0.003, so the pair above, 0.0039 apart, joins thanks to the floor,
    // while 0.0041 exceeds it.
    EXPECT_EQ(PayslipExtractor::rows({L("a", 0.1, 0.5, 0.1, 0, 0.005), L("b", 0.5, 0.5041, 0.1, 0, 0.005)}).size(), 2);

    // Another page never joins; rows come page by page, top to bottom.
    rows = PayslipExtractor::rows({L("p1", 0.1, 0.1, 0.1, 1), L("p0 low", 0.1, 0.9), L("p0 high", 0.5, 0.1)});
    // "p1" and "p0 high" share y 0.1 and still make two rows because their pages differ.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0).at(0).text, "p0 high");
    EXPECT_EQ(rows.at(1).at(0).text, "p0 low");
    EXPECT_EQ(rows.at(2).at(0).text, "p1");
    EXPECT_TRUE(PayslipExtractor::rows({}).isEmpty());
}

TEST(PayslipExtractorTest, FindsAmountsBesideLabels)
{
    // The rightmost amount of the row wins; rates are no amounts.
    auto result = extract({L("Lohnsteuer", 0.1, 0.3, 0.1), L("19,00 %", 0.3, 0.3), L("10,00", 0.5, 0.3),
                           L("20,00", 0.7, 0.3)});
    // Three cells stand to the right of the label: the rate is passed over, and of 10,00 and 20,00
    // the one further right is taken, as 2000 cents.
    EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 2000);
    // Pattern 1 of 3 at the line start: (3 − 0) + 1, beside: + 2.
    EXPECT_DOUBLE_EQ(*bestScore(result, PayslipField::incomeTax), 6);

    // An amount may start a little left of the label's right edge (0.2 here).
    EXPECT_EQ(valueOf(extract({L("Lohnsteuer", 0.1, 0.3, 0.1), L("10,00", 0.1961, 0.3)}), PayslipField::incomeTax), 1000);
    // The two amounts start 0.0039 and 0.0051 left of the edge at 0.2, so the allowance lies
    // between these distances.
    EXPECT_FALSE(valueOf(extract({L("Lohnsteuer", 0.1, 0.3, 0.1), L("10,00", 0.1949, 0.3)}), PayslipField::incomeTax));

    // The start bonus ends at offset 4 of the normalised text.
    EXPECT_DOUBLE_EQ(*bestScore(extract({L("ab Lohnsteuer 5,00", 0.1, 0.3)}), PayslipField::incomeTax), 6);
    // "abc " puts the label at offset 4, so the score is 3 + 0 + 2 = 5; with "ab " it is at offset
    // 3 and keeps the extra 1.
    EXPECT_DOUBLE_EQ(*bestScore(extract({L("abc Lohnsteuer 5,00", 0.1, 0.3)}), PayslipField::incomeTax), 5);
}

TEST(PayslipExtractorTest, FindsAmountsBelowColumnHeadings)
{
    const TextLine heading = L("Gesamtbrutto", 0.1, 0.3); // centre 0.1432
    // Puts one cell below the heading, with optional lines between them. The cell's x is the
    // heading's centre less half the cell's width, so cells of different lengths stay centred in
    // the column and y alone varies.
    const auto below = [&](const QString& cell, double y, QList<TextLine> between = {}) {
        QList<TextLine> lines{heading};
        lines += between;
        lines.append(L(cell, 0.1432 - cell.size() * charWidth / 2, y));
        return extract(lines);
    };
    auto result = below("3.850,00", 0.32);
    EXPECT_EQ(valueOf(result, PayslipField::gross), 385000);
    // The cell's top is 0.02 below the heading's, and each unit of distance costs 5, which gives
    // 6.9. Nearer cells thus score higher. The comparison has a tolerance because the distance is
    // a difference of doubles.
    EXPECT_NEAR(*bestScore(result, PayslipField::gross), 6 + 1 - 5 * 0.02, 1e-9);

    // A cell whose comma was lost still reads, 1.5 lower.
    result = below("385000", 0.32);
    EXPECT_EQ(valueOf(result, PayslipField::gross), 385000);
    // The same cell without its comma comes to 5.4, so a properly written amount at the same
    // distance is preferred.
    EXPECT_NEAR(*bestScore(result, PayslipField::gross), 6 + 1 - 5 * 0.02 - 1.5, 1e-9);

    // 0.12 below the heading's top is too far.
    EXPECT_TRUE(valueOf(below("3.850,00", 0.419), PayslipField::gross));
    EXPECT_FALSE(valueOf(below("3.850,00", 0.42), PayslipField::gross));

    // Text in the column stops the search; two letters do not.
    EXPECT_FALSE(valueOf(below("3.850,00", 0.36, {L("Zulage", 0.11, 0.33)}), PayslipField::gross));
    EXPECT_TRUE(valueOf(below("3.850,00", 0.36, {L("ab", 0.11, 0.33)}), PayslipField::gross));

    // Only three rows below the heading are searched.
    const QList<TextLine> rowsBetween{L("x", 0.8, 0.32), L("y", 0.8, 0.34), L("z", 0.8, 0.36)};
    // The filler stands at x 0.8, outside the column, so it blocks nothing and just adds rows.
    // With three fillers the cell is in the fourth row below the heading; with two it is in the
    // third and is found.
    EXPECT_FALSE(valueOf(below("3.850,00", 0.38, rowsBetween), PayslipField::gross));
    EXPECT_TRUE(valueOf(below("3.850,00", 0.38, rowsBetween.mid(0, 2)), PayslipField::gross));

    // A value under a neighbouring heading is not this heading's.
    result = extract({heading, L("Steuerbrutto", 0.2, 0.3), L("1.000,00", 0.2432 - 0.0288, 0.32)});
    // The headings span 0.1 to 0.1864 and 0.2 to 0.2864. The amount is centred at 0.2432 under the
    // second, so the first must stay empty and not borrow it.
    EXPECT_FALSE(valueOf(result, PayslipField::gross));
    EXPECT_EQ(valueOf(result, PayslipField::taxableGross), 100000);
}

TEST(PayslipExtractorTest, IgnoresTheYearToDateBlock)
{
    // The month's label and amount lie left of x 0.6, where the year's heading starts; the year's
    // pair lies right of it. Position is what tells the two apart, as both use the same label.
    const QList<TextLine> month{L("Lohnsteuer", 0.1, 0.32, 0.1), L("300,00", 0.35, 0.32)};
    const QList<TextLine> year{L("Lohnsteuer", 0.6, 0.35, 0.1), L("1.200,00", 0.8, 0.35)};

    auto result = extract(QList<TextLine>{L("Kumuliert", 0.6, 0.3)} + year);
    EXPECT_FALSE(valueOf(result, PayslipField::incomeTax));
    result = extract(QList<TextLine>{L("Kumuliert", 0.6, 0.3)} + month + year);
    EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 30000);
    // The year's amount is missing from the alternatives too, so no later step can fall back on
    // it.
    EXPECT_EQ(result.alternatives.value(PayslipField::incomeTax).size(), 1);

    // After normalisation, and up to 39 characters; 40 open no block.
    EXPECT_FALSE(valueOf(extract(QList<TextLine>{L("SEIT   JAHRESBEGINN", 0.6, 0.3)} + year), PayslipField::incomeTax));
    // "Kumuliert" has 9 characters, so 30 dots make 39. The limit keeps a longer line that merely
    // starts with such a word from hiding the amounts below it.
    const QString long39 = QStringLiteral("Kumuliert") + QString(30, u'.');
    EXPECT_FALSE(valueOf(extract(QList<TextLine>{L(long39, 0.6, 0.3)} + year), PayslipField::incomeTax));
    EXPECT_TRUE(valueOf(extract(QList<TextLine>{L(long39 + u'.', 0.6, 0.3)} + year), PayslipField::incomeTax));

    // A section end in the column closes the block at its top.
    result = extract({L("Kumuliert", 0.6, 0.3), L("Bankverbindung", 0.6, 0.33), L("Lohnsteuer", 0.6, 0.35, 0.1),
                      L("1.200,00", 0.8, 0.35)});
    // The label at 0.35 is below the section end at 0.33, so it is read again although it is only
    // 0.05 below the year's heading.
    EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 120000);

    // The block ends at the next column of the heading's row, and 0.22 below it.
    result = extract({L("Kumuliert", 0.6, 0.3, 0.1), L("Monat", 0.75, 0.3), L("Lohnsteuer", 0.75, 0.35, 0.1),
                      L("1.200,00", 0.9, 0.35)});
    // The year's heading spans 0.6 to 0.7, and "Monat" starts the next column at 0.75, where the
    // label also starts.
    EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 120000);
    // Here the row is 0.53 − 0.3 = 0.23 below the heading, just past the depth of 0.22.
    result = extract({L("Kumuliert", 0.6, 0.3), L("Lohnsteuer", 0.6, 0.53, 0.1), L("1.200,00", 0.8, 0.53)});
    EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 120000);
}

TEST(PayslipExtractorTest, DeductionsAreTheAmountsTakenOff)
{
    // However the page signs a deduction, the field holds what was taken off;
    // gross, net and payout keep the page's sign.
    for (const QString& tax : {QStringLiteral("568,45-"), QStringLiteral("-568,45"), QStringLiteral("568,45 -"),
                               QStringLiteral("- 568,45"), QStringLiteral("568,45")}) {
        // The figures balance whichever way the tax is signed: 3.000,00 − 568,45 − 245,10 =
        // 2.186,45. If a sign were left on a deduction, it would be added back and the discrepancy
        // could not be 0.
        const auto result = extract({L("Gesamtbrutto", 0.1, 0.3), L("3.000,00", 0.4, 0.3), L("Lohnsteuer", 0.1, 0.32),
                                     L(tax, 0.4, 0.32), L("Krankenversicherung", 0.1, 0.34), L("245,10-", 0.4, 0.34),
                                     L("Nettoverdienst", 0.1, 0.36), L("2.186,45", 0.4, 0.36),
                                     L("Auszahlungsbetrag", 0.1, 0.38), L("2.186,45", 0.4, 0.38)});
        const std::string context = tax.toStdString();
        EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 56845) << context;
        EXPECT_EQ(valueOf(result, PayslipField::health), 24510) << context;
        EXPECT_EQ(valueOf(result, PayslipField::net), 218645) << context;
        EXPECT_EQ(result.discrepancy(), 0) << context;
        EXPECT_TRUE(result.isConsistent()) << context;
        // The alternatives are checked as well, so one chosen in place of the first value has its
        // sign removed already.
        for (const PayslipExtractor::Candidate& alternative : result.alternatives.value(PayslipField::incomeTax))
            EXPECT_EQ(alternative.cents, 56845) << context;
    }

    // Below a column heading too, and the commaless reading of a cell.
    auto result = extract({L("Lohnsteuer", 0.1, 0.3), L("Kirchensteuer", 0.3, 0.3), L("-522,21", 0.11, 0.32),
                           L("-4177", 0.33, 0.32)});
    EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 52221);
    // Without a comma the last two digits are the cents, so "-4177" is 41,77 and its minus is
    // dropped like any other deduction's.
    EXPECT_EQ(valueOf(result, PayslipField::churchTax), 4177);

    // A correction takes pay back: gross, net and payout stay negative.
    result = extract({L("Gesamtbrutto -150,00", 0.1, 0.3), L("Lohnsteuer 20,00-", 0.1, 0.32),
                      L("Nettoverdienst -170,00", 0.1, 0.34), L("Auszahlungsbetrag -170,00", 0.1, 0.36)});
    // The signs still balance: −150,00 less 20,00 taken off is −170,00.
    EXPECT_EQ(valueOf(result, PayslipField::gross), -15000);
    EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 2000);
    EXPECT_EQ(valueOf(result, PayslipField::net), -17000);
    EXPECT_EQ(valueOf(result, PayslipField::payout), -17000);
}

TEST(PayslipExtractorTest, SetsAsideALongYearToDateColumn)
{
    // Month and year side by side, rows 0.0175 apart, reaching 0.3 below the
    // heading; the last rows lie beyond the block's fixed depth of 0.22.
    const QStringList labels{QStringLiteral("Gesamtbrutto"), QStringLiteral("Steuerbrutto"), QStringLiteral("Lohnsteuer"),
                             QStringLiteral("Solidaritätszuschlag"), QStringLiteral("Kirchensteuer"),
                             QStringLiteral("Krankenversicherung"), QStringLiteral("Rentenversicherung"),
                             QStringLiteral("Arbeitslosenversicherung"), QStringLiteral("Pflegeversicherung"),
                             QStringLiteral("Umlage U1"), QStringLiteral("Umlage U2"), QStringLiteral("Insolvenzgeld"),
                             QStringLiteral("Vermögenswirksame Leistung"), QStringLiteral("Sachbezug"),
                             QStringLiteral("Nettoverdienst"), QStringLiteral("Auszahlungsbetrag")};
    // In cents, one entry per label in the same order; the loop below indexes both lists together,
    // so they must stay equally long. The taxes and insurances add up to 135200, and 400000 −
    // 135200 is the net of 264800.
    const QList<qint64> month{400000, 400000, 50000, 0, 4000, 32000, 37200, 5200, 6800,
                              100,    20,     10,    4000, 5000, 264800, 264800};
    // The year's column is known by its heading, umlauts written in ASCII too.
    for (const QString heading :
         {QStringLiteral("Jahreswerte"), QStringLiteral("Jahresbeträge"), QStringLiteral("Jahresbetraege")}) {
        SCOPED_TRACE(heading.toStdString());
        QList<TextLine> lines{L("Bezeichnung", 0.08, 0.26), L("Monat", 0.42, 0.26), L(heading, 0.62, 0.26)};
        for (qsizetype i = 0; i < labels.size(); ++i) {
            // The sixteenth row lands at 0.29 + 0.0175 × 15 = 0.5525, which is 0.2925 below the
            // headings at 0.26.
            const double y = 0.29 + 0.0175 * double(i);
            const QString amount = Money::format(month[i], false);
            const QString total = Money::format(month[i] * 7, false);
            // Subtracting the text's width aligns the amounts on their right edges, at 0.5 for the
            // month and 0.92 for the year. A year's total is seven times the month's, so a
            // mixed-up column gives a different amount wherever the month's is not 0.
            lines += {L(labels[i], 0.08, y), L(amount, 0.5 - amount.size() * charWidth, y),
                      L(total, 0.92 - total.size() * charWidth, y)};
        }
        // Guards the setup: if the rows ended within the fixed depth, the test would pass without
        // the longer column being followed.
        ASSERT_GT(lines.last().y, 0.26 + 0.22);
        // Below a gap the column is the month's again.
        lines += {L("Lohnsteuer Nachzahlung", 0.62, 0.7), L("150,00", 0.88, 0.7)};

        const auto result = extract(lines);
        EXPECT_EQ(valueOf(result, PayslipField::gross), 400000);
        EXPECT_EQ(valueOf(result, PayslipField::net), 264800);
        EXPECT_EQ(valueOf(result, PayslipField::payout), 264800);
        EXPECT_EQ(valueOf(result, PayslipField::care), 6800);
        EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 50000);
        // The payment at y 0.7 is an alternative again, as the gap of 0.1475 after the last row
        // ends the year's column; it ranks behind the month's tax.
        EXPECT_EQ(result.alternatives.value(PayslipField::incomeTax).last().cents, 15000);
        // Looks through the alternatives of every field, not just the chosen values: no candidate
        // may come from the area right of x 0.6 and above y 0.7.
        for (const PayslipField field : PayslipField::allCases()) {
            for (const PayslipExtractor::Candidate& candidate : result.alternatives.value(field))
                EXPECT_TRUE(candidate.line.x < 0.6 || candidate.line.y >= 0.7)
                    << field.rawValue().toStdString() << " " << candidate.line.text.toStdString();
        }
    }
}

TEST(PayslipExtractorTest, UsesLearnedLabels)
{
    // The abbreviation in the first line is found by no built-in pattern, so without learning the
    // tax comes from the second line.
    const QList<TextLine> lines{L("Abzug Lohnst. 412,00", 0.1, 0.3), L("Lohnsteuer 99,00", 0.1, 0.33)};
    EXPECT_EQ(valueOf(extract(lines), PayslipField::incomeTax), 9900);

    // The taught label differs from the page in case and in its double space, so it matches only
    // after both are normalised.
    auto result = extract(lines, {{PayslipField::incomeTax, {QStringLiteral("ABZUG  Lohnst.")}}});
    EXPECT_EQ(valueOf(result, PayslipField::incomeTax), 41200);
    // A learned label scores 12 where the pattern's best line scores 6, so what was taught wins
    // over the built-in label.
    EXPECT_DOUBLE_EQ(*bestScore(result, PayslipField::incomeTax), 12);
    const Field field = result.fields().value(QStringLiteral("incomeTax"));
    EXPECT_EQ(field.source, FieldSource::learned);
    EXPECT_EQ(field.value, FieldValue::money(41200));
    // The evidence is the line as printed, not its normalised form.
    EXPECT_EQ(field.evidence, QStringLiteral("Abzug Lohnst. 412,00"));

    // A learned label that a pattern also finds gives both labels.
    result = extract({L("Lohnsteuer 99,00", 0.1, 0.33)}, {{PayslipField::incomeTax, {QStringLiteral("lohnsteuer")}}});
    // One line yields two candidates for the same amount: the learned one first, then the
    // pattern's with 6.
    ASSERT_EQ(result.alternatives.value(PayslipField::incomeTax).size(), 2);
    EXPECT_DOUBLE_EQ(result.alternatives.value(PayslipField::incomeTax).at(1).score, 6);
    EXPECT_EQ(result.fields().value(QStringLiteral("incomeTax")).source, FieldSource::learned);
    // An empty learned label finds nothing.
    EXPECT_EQ(extract({L("Lohnsteuer 99,00", 0.1, 0.33)}, {{PayslipField::incomeTax, {QStringLiteral(" ")}}})
                  .alternatives.value(PayslipField::incomeTax).size(), 1);
}

TEST(PayslipExtractorTest, ResolvesAnAmountClaimedTwice)
{
    // Teaching both fields the same label makes them claim the same amount with the same score.
    const PayslipExtractor::Learned both{{PayslipField::gross, {QStringLiteral("betrag x")}},
                                         {PayslipField::net, {QStringLiteral("betrag x")}}};
    // Equal scores: net gives way to its next different alternative, or loses its value.
    auto result = extract({L("Betrag X 2.000,00", 0.1, 0.3)}, both);
    EXPECT_EQ(valueOf(result, PayslipField::gross), 200000);
    EXPECT_FALSE(valueOf(result, PayslipField::net));
    EXPECT_EQ(result.alternatives.value(PayslipField::net).size(), 1); // alternatives stay as found

    result = extract({L("Betrag X 2.000,00", 0.1, 0.3), L("Nettoverdienst 1.500,00", 0.1, 0.35)}, both);
    EXPECT_EQ(valueOf(result, PayslipField::gross), 200000);
    // Net's first alternative is the 2.000,00 that gross keeps, so it moves on to the 1.500,00
    // found by its own label.
    EXPECT_EQ(valueOf(result, PayslipField::net), 150000);

    // The lower score gives way whatever the field order.
    result = extract({L("Gesamtbrutto Nettoverdienst 2.000,00", 0.1, 0.3)});
    EXPECT_EQ(valueOf(result, PayslipField::gross), 200000);
    EXPECT_FALSE(valueOf(result, PayslipField::net));
}

TEST(PayslipExtractorTest, RepairsTheBalance)
{
    // Gross less deductions must equal net: 3.100,00 − 500,00 misses 2.500,00 by 100,00, while
    // 3.000,00 − 500,00 meets it.
    const QList<TextLine> base{L("Lohnsteuer 500,00", 0.1, 0.4), L("Nettoverdienst 2.500,00", 0.1, 0.5)};
    // The best gross does not balance; the second does and replaces it.
    auto result = extract(QList<TextLine>{L("Gesamtbrutto 3.100,00", 0.1, 0.3), L("Summe Brutto 3.000,00", 0.1, 0.33)} + base);
    EXPECT_EQ(valueOf(result, PayslipField::gross), 300000);
    EXPECT_EQ(result.discrepancy(), 0);
    EXPECT_TRUE(result.isConsistent());

    struct Case {
        QString gross;
        qint64 discrepancy;
        bool consistent;
    };
    // Up to 5 cents still count as consistent. For example, 3.000,05 − 500,00 − 2.500,00 leaves 5
    // and 3.000,06 leaves 6. Each case has a single gross, so no alternative can replace it and
    // hide the difference.
    for (const Case& c : QList<Case>{{"3.000,03", 3, true}, {"3.000,05", 5, true}, {"3.000,06", 6, false}}) {
        result = extract(QList<TextLine>{L("Gesamtbrutto " + c.gross, 0.1, 0.3)} + base);
        EXPECT_EQ(result.discrepancy(), c.discrepancy) << c.gross.toStdString();
        EXPECT_EQ(result.isConsistent(), c.consistent) << c.gross.toStdString();
    }

    // Without deductions there is no balance to form.
    result = extract({L("Gesamtbrutto 3.000,00", 0.1, 0.3), L("Nettoverdienst 2.500,00", 0.1, 0.5)});
    // The discrepancy is absent here, not 0, and an absent balance does not count as consistent.
    EXPECT_FALSE(result.discrepancy());
    EXPECT_FALSE(result.isConsistent());
}

TEST(PayslipExtractorTest, CompletesATruncatedDeduction)
{
    // The other amounts leave exactly 1.000,00 − 200,00 − 700,00 = 100,00 for the church tax,
    // whose cell has lost its last digit. The extra cell adds a second damaged deduction in a
    // column of its own.
    const auto payslip = [](const QString& churchCell, const QString& extra = {}) {
        QList<TextLine> lines{L("Gesamtbrutto 1.000,00", 0.1, 0.2), L("Lohnsteuer 200,00", 0.1, 0.23),
                              L("Kirchensteuer", 0.1, 0.3), L(churchCell, 0.1, 0.32),
                              L("Nettoverdienst 700,00", 0.1, 0.5)};
        if (!extra.isEmpty())
            lines += {L("Solidaritätszuschlag", 0.5, 0.3), L(extra, 0.5, 0.32)};
        return extract(lines);
    };
    auto result = payslip("100,0'");
    ASSERT_EQ(valueOf(result, PayslipField::churchTax), 10000);
    const PayslipExtractor::Candidate completed = result.values.value(PayslipField::churchTax);
    // The completed amount comes from the balance and not from a reading, hence the score of 0 and
    // the empty list of alternatives. Code that looks only at the alternatives will not see it.
    EXPECT_EQ(completed.score, 0);
    EXPECT_FALSE(completed.learned);
    EXPECT_EQ(completed.label, "kirchensteuer");
    EXPECT_TRUE(result.alternatives.value(PayslipField::churchTax).isEmpty());

    // The balance still asks for 100,00, but the readable digits 101,0 contradict it, so nothing
    // is filled in.
    EXPECT_FALSE(valueOf(payslip("101,0'"), PayslipField::churchTax));          // a digit differs
    // One balance cannot fix two unknown amounts, so neither is guessed.
    EXPECT_FALSE(valueOf(payslip("100,0'", "12,3'"), PayslipField::churchTax)); // two missing
}

TEST(PayslipExtractorTest, EmptyInputFindsNothing)
{
    const auto result = extract({});
    EXPECT_TRUE(result.values.isEmpty());
    // Every field has an entry even when nothing was found, so a missing amount shows as an empty
    // list, not as a missing key.
    EXPECT_EQ(result.alternatives.size(), PayslipField::count);
    EXPECT_FALSE(result.period);
    EXPECT_FALSE(result.employer);
}

TEST(PayslipExtractorTest, DetectsTheEmployer)
{
    struct Case {
        QList<TextLine> lines;
        std::optional<QString> employer;
    };
    // Several cases list the lines out of page order on purpose. Between plain names the higher
    // one wins, as "Bergmann Logistik" at 0.04 does over 0.12, but a company form outranks height:
    // "Hafen KG" at 0.15 beats "Lindenweg Ost" at 0.12. The share of digits matters too: 3 of 10
    // characters pass and 3 of 9 do not. A name on another page or as low as 0.22 is not taken,
    // unless a label introduces it on the first page.
    const QList<Case> cases{
        {{L("Nordwerk GmbH", 0.1, 0.05, 0.1, 1), L("Weser KG", 0.1, 0.22)}, std::nullopt},
        {{L("AG", 0.1, 0.05)}, std::nullopt},
        {{L("Abc 123 de", 0.1, 0.05)}, QStringLiteral("Abc 123 de")}, // 10 characters, 3 digits
        {{L("Abc 123 d", 0.1, 0.05)}, std::nullopt},                   // 9 characters, 3 digits
        {{L("Personalabteilung Nordwerk GmbH", 0.1, 0.05)}, std::nullopt},
        {{L("Herrn Max Muster", 0.1, 0.05)}, std::nullopt},
        {{L("Industriestraße 12 · 28197 Bremen · Nordwerk Maschinenbau GmbH", 0.1, 0.05)},
         QStringLiteral("Nordwerk Maschinenbau GmbH")},
        {{L("Weserblick | Hafenstraße 1", 0.1, 0.05)}, QStringLiteral("Weserblick")},
        {{L("Lindenweg Ost", 0.1, 0.12), L("Bergmann Logistik", 0.1, 0.04)}, QStringLiteral("Bergmann Logistik")},
        {{L("Lindenweg Ost", 0.1, 0.12), L("Hafen KG - Lager 3", 0.1, 0.15)}, QStringLiteral("Hafen KG")},
        // Umlauts written in ASCII name the same words.
        {{L("Elbtal Nord", 0.1, 0.04), L("Universität Elbtal", 0.1, 0.12)}, QStringLiteral("Universität Elbtal")},
        {{L("Elbtal Nord", 0.1, 0.04), L("Universitaet Elbtal", 0.1, 0.12)}, QStringLiteral("Universitaet Elbtal")},
        {{L("Bezüge und Abzüge", 0.1, 0.05)}, std::nullopt},
        {{L("Bezuege und Abzuege", 0.1, 0.05)}, std::nullopt},
        // Signs without letters are a scanner's specks or a rule, not a name.
        {{L("* | *", 0.1, 0.05)}, std::nullopt},
        {{L("~ ‚ . —", 0.1, 0.03), L("Hafen KG", 0.1, 0.08)}, QStringLiteral("Hafen KG")},
        // A label in front of the name is not part of it; a name holding a colon is kept whole.
        {{L("Arbeitgeber: Bäckerei Sonnenkorn e.K.", 0.1, 0.05)}, QStringLiteral("Bäckerei Sonnenkorn e.K.")},
        {{L("Name des Betriebs:  Hafen KG · Kai 3", 0.1, 0.05)}, QStringLiteral("Hafen KG")},
        {{L("Nordwerk GmbH: Lohnbüro", 0.1, 0.05)}, QStringLiteral("Nordwerk GmbH: Lohnbüro")},
        {{L("Arbeitgeber:", 0.1, 0.05)}, QStringLiteral("Arbeitgeber:")},
        // A labelled name is the sender wherever it stands on the first page,
        // over a company's letterhead; a label's number or sentence is no name.
        {{L("Lohnbüro Kessler GmbH", 0.1, 0.03), L("Firma: Kranich Apotheken OHG", 0.1, 0.4)},
            QStringLiteral("Kranich Apotheken OHG")},
        {{L("Lohnbüro Kessler GmbH", 0.1, 0.03), L("Firma: Kranich Apotheken OHG", 0.1, 0.4, 0.1, 1)},
            QStringLiteral("Lohnbüro Kessler GmbH")},
        {{L("Firma: 0815 4711 22", 0.1, 0.03), L("Hafen KG", 0.1, 0.08)}, QStringLiteral("Hafen KG")},
        {{L("Ihr Hausrat ist bei uns gegen Feuer, Leitungswasser und Einbruch versichert.", 0.1, 0.05),
             L("Versicherer: Nordstern Versicherung AG · Hafenstraße 1", 0.1, 0.12)},
            QStringLiteral("Nordstern Versicherung AG")},
        {{L("Absender: bitte wenden Sie sich bei allen Fragen an die Stelle", 0.1, 0.05), L("Hafen KG", 0.1, 0.02)},
            QStringLiteral("Hafen KG")},
    };
    // A failure is identified by the case's first line, so each case needs at least one.
    for (const Case& c : cases)
        EXPECT_EQ(PayslipExtractor::employer(c.lines), c.employer) << c.lines.front().text.toStdString();
    // A line of separators alone is cut to itself.
    EXPECT_EQ(PayslipExtractor::senderName(u"* | *"), QStringLiteral("* | *"));
}

// Running text near the top is the body, never the sender: a sentence, a
// salutation, the rest of a paragraph, while names with small words stay.
TEST(PayslipExtractorTest, TheBodyIsNoEmployer)
{
    struct Case {
        const char* what;
        QList<TextLine> lines;
        std::optional<QString> employer;
    };
    const QList<Case> cases {
        {"two sentences on a line",
            {L("Versicherungsschein – Seite 1 von 4", 0.3, 0.05),
                L("Vermieter überlässt dem Mieter die Wohnung im zweiten Obergeschoss. Die Miete beträgt", 0.1, 0.12)},
            std::nullopt},
        {"a paragraph and its short last line",
            {L("Der Versicherungsnehmer zahlt den Beitrag jährlich im Voraus an die Gesellschaft und", 0.1, 0.12),
                L("Bank.", 0.1, 0.14)},
            std::nullopt},
        {"a line below the first sentence",
            {L("Der Versicherungsschutz beginnt am 1. März und verlängert sich jährlich.", 0.1, 0.1),
                L("Jahresbeitrag 184,20 EUR", 0.1, 0.16)},
            std::nullopt},
        {"a label's number", {L("Versicherungsschein-Nr.: HR-2024-118734", 0.1, 0.05)}, std::nullopt},
        {"a salutation", {L("Sehr geehrte Damen und Herren,", 0.1, 0.18)}, std::nullopt},
        {"the letterhead above the body",
            {L("Vermieter überlässt dem Mieter die Wohnung im zweiten Obergeschoss.", 0.1, 0.15),
                L("Nordstern Versicherung AG · Hafenstraße 1 · 20095 Hamburg", 0.1, 0.03)},
            QStringLiteral("Nordstern Versicherung AG")},
        {"small words of a name", {L("Gesellschaft für Bau und Wohnen mbH", 0.1, 0.05)},
            QStringLiteral("Gesellschaft für Bau und Wohnen mbH")},
        {"a title before a name", {L("Prof. Dr. Berger Klinik", 0.1, 0.05)}, QStringLiteral("Prof. Dr. Berger Klinik")},
        // A heading with a few small words still heads the page, above a name.
        {"a heading above the name",
            {L("Mitteilung über die Höhe der Beiträge zur Sozialversicherung", 0.1, 0.04), L("Hafen KG", 0.1, 0.1)},
            QStringLiteral("Hafen KG")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PayslipExtractor::employer(c.lines), c.employer) << c.what;
}

TEST(PayslipExtractorTest, DerivesTheLabelOfAChosenAmount)
{
    // Its left edge at 0.6 decides which other lines of the row belong to the label.
    const TextLine amount = L("412,00", 0.6, 0.3);
    struct Case {
        QList<TextLine> row;
        std::optional<QString> label;
    };
    // Numbers, rates and single letters drop out, "ü" becomes "u" and "ß" becomes "ss", and of six
    // words the first four remain. A line belongs to the label if it starts no more than about
    // 0.001 right of the amount's left edge: 0.6009 counts, 0.6011 does not.
    const QList<Case> cases{
        {{}, std::nullopt},
        {{L("Abzüge Lohnsteuer 9,3 % 30 Tage", 0.1, 0.3)}, QStringLiteral("abzuge lohnsteuer tage")},
        {{L("Sonstige Bezüge aus Vorjahr laut Anlage", 0.1, 0.3)}, QStringLiteral("sonstige bezuge aus vorjahr")},
        {{L("Straße E a", 0.1, 0.3)}, QStringLiteral("strasse")},
        {{L("Lohnsteuer", 0.1, 0.3), L("Vorjahr", 0.6009, 0.3), L("Notiz", 0.7, 0.3)}, QStringLiteral("lohnsteuer vorjahr")},
        {{L("Lohnsteuer", 0.1, 0.3), L("Vorjahr", 0.6011, 0.3)}, QStringLiteral("lohnsteuer")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PayslipExtractor::label(amount, QList<TextLine>{amount} + c.row), c.label);

    // The amount's own line counts, and a line outside the list is a row of its own.
    EXPECT_EQ(PayslipExtractor::label(L("Kirchensteuer 8 % 12,00 €", 0.1, 0.5), {}), QStringLiteral("kirchensteuer"));
}

TEST(PayslipExtractorTest, ReadsTheFixturePayslips)
{
    for (const test::FixtureDocument& document :
         test::readFixtureDocuments(QDir(QStringLiteral(KESTROVALEN_FIXTURES)).filePath(QStringLiteral("payslips")))) {
        if (!document.isPayslip())
            continue;
        const PayslipExtractor::Result result = PayslipExtractor(document.learned()).extract(document.lines);
        const QJsonObject values = document.expected.value(QStringLiteral("values")).toObject();
        for (const PayslipField field : PayslipField::allCases()) {
            // A field missing from the expected values must also be missing from the result, so an
            // invented amount fails just as a wrong one does. JSON holds numbers as doubles, which
            // represent cents exactly up to 2^53.
            const std::optional<qint64> want = values.contains(field.rawValue())
                ? std::optional(qint64(values.value(field.rawValue()).toDouble()))
                : std::nullopt;
            EXPECT_EQ(valueOf(result, field), want) << document.name.toStdString() << " " << field.rawValue().toStdString();
        }
        EXPECT_TRUE(result.isConsistent()) << document.name.toStdString();
        EXPECT_EQ(result.employer, document.expected.value(QStringLiteral("employer")).toString()) << document.name.toStdString();
        // Asserted because the period is dereferenced next.
        ASSERT_TRUE(result.period) << document.name.toStdString();
        // The month depends on the time zone: midnight on 1 March in Berlin is still February in
        // UTC, so the instant is converted before it is formatted.
        EXPECT_EQ(result.period->toTimeZone(QTimeZone("Europe/Berlin")).toString(QStringLiteral("yyyy-MM")),
                  document.expected.value(QStringLiteral("period")).toString())
            << document.name.toStdString();
    }
}

TEST(PayslipExtractorTest, ReadsEveryFixturePayslipAlikeWithItsUmlautsWrittenOut)
{
    for (const test::FixtureDocument& document :
         test::readFixtureDocuments(QDir(QStringLiteral(KESTROVALEN_FIXTURES)).filePath(QStringLiteral("payslips")))) {
        if (!document.isPayslip())
            continue;
        const std::string name = document.name.toStdString();
        QList<TextLine> lines = document.lines;
        // Changes a copy; the document keeps its umlauts for the comparison run below.
        for (TextLine& line : lines)
            line.text = test::withoutUmlauts(line.text);
        // What a user taught from such a printer's payslips is spelled as they are.
        PayslipExtractor::Learned learned = document.learned();
        // The learned labels are respelled along with the page.
        for (QStringList& labels : learned)
            for (QString& label : labels)
                label = test::withoutUmlauts(label);
        // The two runs are compared with each other, field by field, so a difference points to the
        // spelling alone. Whether the amounts are right is the previous test's concern.
        const PayslipExtractor::Result written = PayslipExtractor(document.learned()).extract(document.lines);
        const PayslipExtractor::Result spelled = PayslipExtractor(learned).extract(lines);
        for (const PayslipField field : PayslipField::allCases())
            EXPECT_EQ(valueOf(spelled, field), valueOf(written, field)) << name << " " << field.rawValue().toStdString();
        EXPECT_EQ(spelled.period, written.period) << name;
        // The employer is returned as the page spells it, so the umlaut version has to be
        // respelled before comparing; if one run finds none, the other must find none either.
        EXPECT_EQ(spelled.employer, written.employer ? std::optional(test::withoutUmlauts(*written.employer)) : std::nullopt)
            << name;
    }
}
