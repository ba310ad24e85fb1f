/*
 * Checks that dates are read, built and shifted by Berlin's wall clock, whatever zone the
 * QDateTime passed in carries. Expected instants are spelled in UTC through utc(), while berlin()
 * itself goes through Calendar::date. The checks that compare berlin() with utc() therefore anchor
 * the shifting cases, which use berlin() on both sides.
 */
#include "kit/core/Calendar.h"

#include "support/TestUtil.h"

using namespace kestrovalen;

namespace {

QDateTime utc(int year, int month, int day, int hour, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC);
}

// A date that Calendar::date refuses makes value() throw, so use real dates here. The hour
// defaults to noon.
QDateTime berlin(int year, int month, int day, int hour = 12, int minute = 0)
{
    return Calendar::date(year, month, day, hour, minute).value();
}

} // namespace

TEST(Calendar, TakesFieldsInBerlin)
{
    // 23:30 UTC on the last day of a month is already the next month in Berlin.
    EXPECT_EQ(Calendar::month(utc(2024, 1, 31, 23, 30)), 2);
    EXPECT_EQ(Calendar::year(utc(2023, 12, 31, 23, 30)), 2024);
    EXPECT_EQ(Calendar::day(utc(2023, 12, 31, 23, 30)), 1);
    // Summer time: 22:30 UTC on 30 June is 00:30 on 1 July.
    const Calendar::Parts p = Calendar::parts(utc(2024, 6, 30, 22, 30));
    EXPECT_EQ(p.year, 2024);
    EXPECT_EQ(p.month, 7);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.hour, 0);
    EXPECT_EQ(p.minute, 30);
}

TEST(Calendar, BuildsWallClockDates)
{
    // Noon in Berlin is 11:00 UTC in winter and 10:00 UTC in summer.
    EXPECT_EQ(berlin(2024, 3, 1), utc(2024, 3, 1, 11));
    EXPECT_EQ(berlin(2024, 7, 1), utc(2024, 7, 1, 10));
    EXPECT_EQ(Calendar::monthDate(2024, 2), utc(2024, 2, 1, 11));
    EXPECT_EQ(berlin(2024, 2, 29), utc(2024, 2, 29, 11));
    EXPECT_FALSE(Calendar::date(2023, 2, 29));
    EXPECT_FALSE(Calendar::date(2024, 13, 1));
    EXPECT_FALSE(Calendar::date(2024, 0, 1));
    EXPECT_FALSE(Calendar::date(2024, 4, 31));
    EXPECT_FALSE(Calendar::date(2024, 4, 1, 24));
    // 02:30 on 31 March 2024 does not exist in Berlin; it moves forward.
    EXPECT_EQ(Calendar::date(2024, 3, 31, 2, 30), utc(2024, 3, 31, 1, 30));
}

TEST(Calendar, AddsCalendarComponents)
{
    using C = Calendar::Component;
    const struct {
        QDateTime from;
        C component;
        qint64 value;
        QDateTime to;
    } cases[] = {
        { berlin(2024, 1, 31), C::month, 1, berlin(2024, 2, 29) },
        { berlin(2023, 1, 31), C::month, 1, berlin(2023, 2, 28) },
        { berlin(2024, 3, 31), C::month, -1, berlin(2024, 2, 29) },
        { berlin(2024, 2, 29), C::year, 1, berlin(2025, 2, 28) },
        { berlin(2026, 1, 1), C::month, -3, berlin(2025, 10, 1) },
        { berlin(2024, 12, 31), C::day, 1, berlin(2025, 1, 1) },
        { berlin(2024, 3, 1), C::week, -6, berlin(2024, 1, 19) },
        // Across the change to summer time a day keeps its wall-clock time.
        { berlin(2024, 3, 30, 12), C::day, 1, berlin(2024, 3, 31, 12) },
        { berlin(2024, 10, 26, 0, 15), C::day, 2, berlin(2024, 10, 28, 0, 15) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Calendar::adding(c.component, c.value, c.from), c.to) << c.from.toString(Qt::ISODate).toStdString();

    EXPECT_EQ(berlin(2024, 3, 31, 12).toMSecsSinceEpoch() - berlin(2024, 3, 30, 12).toMSecsSinceEpoch(),
              23 * 3600 * 1000);
    // The cast comes before the shift because shifting a plain int by 40 bits is undefined. A step
    // of 2^40 days gives no date instead of a wrapped one.
    EXPECT_FALSE(Calendar::adding(C::day, qint64(1) << 40, berlin(2024, 1, 1)));
}

TEST(Calendar, StartsOfDayAndMonth)
{
    EXPECT_EQ(Calendar::startOfMonth(utc(2024, 1, 31, 23, 30)), utc(2024, 1, 31, 23));
    EXPECT_EQ(Calendar::startOfMonth(utc(2024, 7, 15, 8)), utc(2024, 6, 30, 22));
    // Noon UTC is already summer time on this day, but its midnight was still UTC+1, hence 23:00
    // and not 22:00 the evening before.
    EXPECT_EQ(Calendar::startOfDay(utc(2024, 3, 31, 12)), utc(2024, 3, 30, 23));
}
