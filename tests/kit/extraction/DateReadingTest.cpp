/*
 * Pins which spellings of a day are read as a date and which are dropped. FormReader::dates
 * expects text that is already normalised and returns its dates in reading order, repeats
 * included, while parseDate takes raw typed text and gives the first date or nothing.
 */
#include "kit/extraction/FormReader.h"

#include "support/TestUtil.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

} // namespace

TEST(DateReadingTest, FindsDatesInNormalisedText)
{
    struct Case {
        QString text;
        QList<QDateTime> expected;
    };
    // Two-digit years turn at 70: 70 is 1970 and 69 is 2069. Years 1899 and 2101 are refused in
    // both notations, and days missing from the calendar are dropped, not moved. "123.04.2024"
    // must not yield 23 April from its tail.
    const QList<Case> cases{
        {"15.03.2024", {noon(2024, 3, 15)}},
        {"1.3.24", {noon(2024, 3, 1)}},
        {"15. 03. 2024", {noon(2024, 3, 15)}},
        {"15 .03.2024", {}},
        {"31.12.99", {noon(1999, 12, 31)}},
        {"01.01.70", {noon(1970, 1, 1)}},
        {"01.01.69", {noon(2069, 1, 1)}},
        {"15.03.1899", {}},
        {"15.03.2101", {}},
        {"31.04.2024", {}},
        {"30.02.2024", {}},
        {"29.02.2023", {}},
        {"32.01.2024", {}},
        {"00.01.2024", {}},
        {"15.13.2024", {}},
        {"29.02.2024", {noon(2024, 2, 29)}},
        {"5. juni 2100", {noon(2100, 6, 5)}},
        {"5. juni 2101", {}},
        {"5. juni 1899", {}},
        {"1. januar 20245", {noon(2024, 1, 1)}},
        {"1. März 2024", {}}, // not normalised
        {"am 3. mai 2023 und 01.02.2024", {noon(2023, 5, 3), noon(2024, 2, 1)}},
        {"15.03.2024 bis 15.03.2024", {noon(2024, 3, 15), noon(2024, 3, 15)}},
        {"123.04.2024", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormReader::dates(c.text), c.expected) << c.text.toStdString();
}

TEST(DateReadingTest, ParsesTypedDates)
{
    EXPECT_EQ(FormReader::parseDate(u"1. März 2024"), noon(2024, 3, 1));
    // The written-out umlaut, the capitals and the double space are all evened out before
    // matching.
    EXPECT_EQ(FormReader::parseDate(u"1.  MAERZ 2024"), noon(2024, 3, 1));
    EXPECT_EQ(FormReader::parseDate(u"am 3. mai 2023 und 01.02.2024"), noon(2023, 5, 3));
    EXPECT_FALSE(FormReader::parseDate(u"morgen").has_value());
    EXPECT_FALSE(FormReader::day(2024, 4, 31).has_value());
    EXPECT_EQ(FormReader::day(2100, 12, 31), noon(2100, 12, 31));
}
