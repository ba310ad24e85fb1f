/*
 * Pins how euro amounts are found, parsed and formatted as whole cents in a qint64. Money::matches
 * finds amounts printed with two decimals inside running text, parse also accepts a typed whole
 * number of euros, and commalessCell recovers table cells whose comma was lost. The edge cases
 * keep values past the 64-bit range from wrapping: they are left out or give nothing.
 */
#include "kit/extraction/Money.h"

#include "support/TestUtil.h"

#include <limits>

using namespace kestrovalen;

namespace {

// Keeps the cents in order of appearance and drops position and range, which have their own test.
QList<qint64> centsIn(const QString& text)
{
    QList<qint64> cents;
    for (const Money::Match& match : Money::matches(text))
        cents.append(match.cents);
    return cents;
}

} // namespace

TEST(Money, FindsAmountsAsPrinted)
{
    // Thin and narrow no-break spaces group thousands, but an ordinary space does not, so "1
    // 234,56" yields 234,56. A minus may stand on either side, and two still negate once. In
    // "12,50 - 13,00" the dash belongs to the amount before it. Percentages are no amounts.
    const struct {
        QString text;
        QList<qint64> cents;
    } cases[] = {
        { u"Brutto 3.250,00 EUR"_qs, { 325000 } },
        { u"1.234.567,89"_qs, { 123456789 } },
        { u"0,99"_qs, { 99 } },
        { u"1\u2009234,56"_qs, { 123456 } },
        { u"1\u202F234,56"_qs, { 123456 } },
        { u"1 234,56"_qs, { 23456 } },
        { u"-12,50"_qs, { -1250 } },
        { u"- 12,50"_qs, { -1250 } },
        { u"12,50-"_qs, { -1250 } },
        { u"12,50 -"_qs, { -1250 } },
        { u"-12,50-"_qs, { -1250 } },
        { u"12,50 - 13,00"_qs, { -1250, 1300 } },
        { u"19,00 %"_qs, {} },
        { u"19,00%"_qs, {} },
        { u"12,345"_qs, {} },
        { u"1234,5"_qs, {} },
        { u"12.50"_qs, {} },
        { u"1.234"_qs, {} },
        { u"1,234,56"_qs, {} },
        // Arabic-Indic digits are \d to the expression but no amount.
        { u"\u0661\u0662,\u0663\u0664"_qs, {} },
        { u"92233720368547758,07"_qs, { std::numeric_limits<qint64>::max() } },
        { u"92233720368547758,08"_qs, {} },
        { u"99999999999999999999999,00"_qs, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(centsIn(c.text), c.cents) << c.text.toStdString();
}

TEST(Money, MatchCarriesPositionAndWholeRange)
{
    const QList<Money::Match> found = Money::matches(u"Netto 12,50"_qs);
    ASSERT_EQ(found.size(), 1);
    // The position is the start as a share of the text: the amount begins at 6 of 11 characters.
    EXPECT_DOUBLE_EQ(found[0].position, 6.0 / 11.0);
    EXPECT_EQ(found[0].range, (Money::Match::Range { 6, 11 }));

    const QList<Money::Match> signedAmounts = Money::matches(u"a - 5,00 - b"_qs);
    ASSERT_EQ(signedAmounts.size(), 1);
    // The range takes in both signs and the spaces between, from 2 up to but not including 10.
    EXPECT_EQ(signedAmounts[0].range, (Money::Match::Range { 2, 10 }));
    EXPECT_EQ(signedAmounts[0].cents, -500);
}

TEST(Money, ParsesTypedAmounts)
{
    // Printed amounts come first, and the last one wins, hence 2.000,00. Otherwise the whole text
    // must be a number of euros: 1.234 is 123400 cents. The last two rows straddle the limit, as
    // 92233720368547758 euros still fit once multiplied by 100 and one more does not.
    const struct {
        QString text;
        std::optional<qint64> cents;
    } cases[] = {
        { u"1.234,56"_qs, 123456 },
        { u"Netto 1.000,00 Brutto 2.000,00"_qs, 200000 },
        { u"1234"_qs, 123400 },
        { u"1.234"_qs, 123400 },
        { u"1.234 €"_qs, 123400 },
        { u"\u00A0 1.234\u2009€\t"_qs, 123400 },
        { u"-12"_qs, -1200 },
        { u"+12"_qs, 1200 },
        { u"\n12,50\n"_qs, 1250 },
        { u"12,5"_qs, std::nullopt },
        { u""_qs, std::nullopt },
        { u"abc"_qs, std::nullopt },
        { u"12 345"_qs, std::nullopt },
        { u"12\n"_qs, std::nullopt },
        { u"-"_qs, std::nullopt },
        { u"92233720368547758"_qs, 9223372036854775800 },
        { u"92233720368547759"_qs, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Money::parse(c.text), c.cents) << c.text.toStdString();
}

TEST(Money, FormatsGermanForEverySixtyFourBitValue)
{
    const struct {
        qint64 cents;
        QString plain;
    } cases[] = {
        { 0, u"0,00"_qs },
        { 5, u"0,05"_qs },
        { -5, u"-0,05"_qs },
        { 99999, u"999,99"_qs },
        { 100000, u"1.000,00"_qs },
        { 123456, u"1.234,56"_qs },
        { -123456789, u"-1.234.567,89"_qs },
        { std::numeric_limits<qint64>::max(), u"92.233.720.368.547.758,07"_qs },
        { std::numeric_limits<qint64>::min(), u"-92.233.720.368.547.758,08"_qs },
    };
    // The smallest qint64 has no positive counterpart, so its row guards against formatting by
    // plain negation. The euro sign follows a no-break space.
    for (const auto& c : cases) {
        EXPECT_EQ(Money::format(c.cents, false), c.plain);
        EXPECT_EQ(Money::format(c.cents, true), c.plain + u"\u00A0€"_qs);
    }
}

TEST(Money, ReadsCellsThatLostTheirComma)
{
    // The last two digits become the cents, so 12345 is 123,45 and "1.23456" is 1.234,56. Cells
    // that are too short, start with a zero, run to seven ungrouped digits or still have a comma
    // are refused.
    const struct {
        QString cell;
        std::optional<qint64> cents;
    } cases[] = {
        { u"123456"_qs, 123456 },
        { u"12345"_qs, 12345 },
        { u"1.23456 EUR"_qs, 123456 },
        { u"1.23456€"_qs, 123456 },
        { u" - 1.23456 "_qs, -123456 },
        { u"-123456"_qs, -123456 },
        { u"99"_qs, std::nullopt },
        { u"0123"_qs, std::nullopt },
        { u"1234567"_qs, std::nullopt },
        { u"12,34"_qs, std::nullopt },
        { u"1.234"_qs, std::nullopt },
        { u"123 EUR"_qs, std::nullopt },
        { u"999.999.999.999.999.999.999.99"_qs, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Money::commalessCell(c.cell), c.cents) << c.cell.toStdString();
}
