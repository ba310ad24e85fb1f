/*
 * Pins the exact German text the formatters produce: grouping dots, decimal commas, month names
 * and units. Calendar days are taken in Berlin time, clock times as the given QDateTime holds
 * them. Most tests walk a table of inputs and expected strings, in which no-break spaces and
 * invisible joiners count as part of the text. Two tests switch the default locale, which the
 * whole process shares, and put it back before they end.
 */
#include "app/model/Formatters.h"

#include <QTextBoundaryFinder>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <limits>

using namespace kestrovalen;

namespace {

// A no-break space and the euro sign, so an amount never parts from its sign at a line end. An
// ordinary space would fail the comparison.
const QString euro = QString(QChar(0x00A0)) + QChar(0x20AC);

// Builds instants in UTC, so the expectations do not depend on the time zone of the machine.
QDateTime utc(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc());
}

} // namespace

TEST(Formatters, EuroShortRoundsToWholeEurosInGermanForm)
{
    struct Case {
        qint64 cents;
        QString text;
    };
    // 123456 cents are 1234.56 euros and round to 1.235; 251 cents are just past the half and give
    // 3. The last two rows need whole-number arithmetic: near 92.233.720.368.547.758 a double
    // moves in steps of 16 and cannot hold the value, and the smallest qint64 has no positive
    // counterpart, so its sign cannot be dropped by negating it.
    const Case cases[] = {
        { 0, QStringLiteral("0") },
        { 123456, QStringLiteral("1.235") },
        { -5000, QStringLiteral("-50") },
        { 149, QStringLiteral("1") },
        { 150, QStringLiteral("2") },  // halves go to the even euro
        { 250, QStringLiteral("2") },
        { 251, QStringLiteral("3") },
        { -150, QStringLiteral("-2") },
        { -250, QStringLiteral("-2") },
        { 100000000, QStringLiteral("1.000.000") },
        { std::numeric_limits<qint64>::max(), QStringLiteral("92.233.720.368.547.758") },
        { std::numeric_limits<qint64>::min(), QStringLiteral("-92.233.720.368.547.758") },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Formatters::euroShort(c.cents), c.text + euro) << c.cents;
}

TEST(Formatters, MonthsAreTakenInBerlinTime)
{
    struct Case {
        QDateTime at;
        QString shortMonth;
        QString monthYear;
    };
    // The rows at 22:00 and 21:59:59 UTC on 31 March lie one second apart, on either side of
    // midnight in Berlin. 01:30 UTC on 27 October 2024 is half an hour after the clocks went back,
    // 02:30 in Berlin.
    const Case cases[] = {
        // 00:30 on 1 February in Berlin, still January in UTC
        { utc(2024, 1, 31, 23, 30), QStringLiteral("Feb"), QStringLiteral("Februar 2024") },
        // the first hour of April in summer time (UTC+2)
        { utc(2024, 3, 31, 22, 0), QStringLiteral("Apr"), QStringLiteral("April 2024") },
        { utc(2024, 3, 31, 21, 59, 59), QStringLiteral("Mär"), QStringLiteral("März 2024") },
        // New Year arrives in Berlin an hour before UTC
        { utc(2023, 12, 31, 23, 0), QStringLiteral("Jan"), QStringLiteral("Januar 2024") },
        { utc(2024, 12, 31, 22, 59, 59), QStringLiteral("Dez"), QStringLiteral("Dezember 2024") },
        { utc(2024, 10, 27, 1, 30), QStringLiteral("Okt"), QStringLiteral("Oktober 2024") },
        { utc(2025, 5, 1, 0, 0), QStringLiteral("Mai"), QStringLiteral("Mai 2025") },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Formatters::shortMonth(c.at), c.shortMonth) << qPrintable(c.at.toString(Qt::ISODate));
        EXPECT_EQ(Formatters::monthYear(c.at), c.monthYear) << qPrintable(c.at.toString(Qt::ISODate));
        // The same instant seen from another zone reads the same.
        const QDateTime tokyo = c.at.toTimeZone(QTimeZone("Asia/Tokyo"));
        // 22:59:59 UTC on 31 December 2024 is already 1 January 2025 on a Tokyo clock, so the
        // formatter has to convert the instant and not read the date it is handed.
        EXPECT_EQ(Formatters::monthYear(tokyo), c.monthYear);
    }
}

TEST(Formatters, NumbersSizesAndDaysReadGermanInAnyProcessLocale)
{
    // A default-constructed QLocale copies the current default, which is put back at the end.
    const QLocale before;
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(Formatters::number(1234567), QStringLiteral("1.234.567"));
    // The share runs from 0 to 1 and the second argument is the number of decimals: 0.9993 is
    // 99.93 percent, shown as 99,9.
    EXPECT_EQ(Formatters::percent(0.9993, 1), QStringLiteral("99,9\u00A0%"));
    EXPECT_EQ(Formatters::percent(1.0, 0), QStringLiteral("100\u00A0%"));
    // The cast makes the product 64 bits wide; 5,368,709,120 does not fit in a 32-bit int.
    EXPECT_EQ(Formatters::dataSize(qint64(5) * 1024 * 1024 * 1024), QStringLiteral("5 GB"));
    EXPECT_EQ(Formatters::longDate(QDate(2025, 3, 1)), QStringLiteral("1. März 2025"));
    QLocale::setDefault(before);
}

// One file reads the same size wherever it is named (the document view, the
// share sheet, the archive and compaction messages): powers of 1000. Storage
// quotas count in powers of 1024.
TEST(Formatters, FileSizesCountInThousandsAndStorageInPowersOf1024)
{
    // 479488 bytes are 479.488 thousand but 468.25 times 1024, hence 479 KB and 468 KB. 999999
    // bytes round to 1000 KB, which is written as 1 MB, while 999999 / 1024 is 976.56 and stays at
    // 977 KB. 5 times 1024³ is 5.3687 billion, shown with two decimals as 5,37 GB.
    const struct {
        qint64 bytes;
        const char* file;
        const char* storage;
    } cases[] = {
        {0, "0 Byte", "0 Byte"},
        {999, "999 Byte", "999 Byte"},
        {479488, "479 KB", "468 KB"},
        {1500000, "1,5 MB", "1,4 MB"},
        // Rounding up to the next unit names that unit.
        {999999, "1 MB", "977 KB"},
        {1000000, "1 MB", "977 KB"},
        {qint64(5) * 1024 * 1024 * 1024, "5,37 GB", "5 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Formatters::fileSize(c.bytes), QString::fromUtf8(c.file));
        EXPECT_EQ(Formatters::dataSize(c.bytes), QString::fromUtf8(c.storage));
    }
}

TEST(Formatters, DatesAndStampsReadGermanInAnyProcessLocale)
{
    const QLocale before;
    // American English puts the month first and uses a 12-hour clock, so a formatter that read the
    // default locale would fail here.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Moments in the computer's time, days in Berlin's.
    const QDateTime evening(QDate(2026, 12, 14), QTime(22, 24, 47));
    const QDateTime morning(QDate(2026, 3, 5), QTime(9, 5));
    // 23:30 UTC on 31 January is already 1 February in Berlin.
    const QDateTime lateJanuary = utc(2026, 1, 31, 23, 30);
    // The formatters run while this array is filled, so it has to stay between the two setDefault
    // calls. Comparing the finished strings afterwards no longer depends on the locale.
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {Formatters::stamp(evening), QStringLiteral("14.12.26, 22:24")},
        {Formatters::stamp(morning), QStringLiteral("05.03.26, 09:05")},
        {Formatters::time(morning), QStringLiteral("09:05")},
        {Formatters::shortDateTime(evening), QStringLiteral("14. Dez. 2026, 22:24")},
        {Formatters::longDateTime(morning), QStringLiteral("5. März 2026 um 09:05")},
        {Formatters::shortDate(lateJanuary), QStringLiteral("1. Feb. 2026")},
        {Formatters::numericDate(lateJanuary), QStringLiteral("01.02.2026")},
        {Formatters::shortMonthYear(lateJanuary), QStringLiteral("Feb. 2026")},
        {Formatters::monthName(7), QStringLiteral("Juli")},
    };
    QLocale::setDefault(before);
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(Formatters, CountsAreSingularOnlyForOne)
{
    const QString one = QStringLiteral("Dokument");
    const QString many = QStringLiteral("Dokumente");
    EXPECT_EQ(Formatters::counted(0, one, many), QStringLiteral("0\u00A0Dokumente"));
    EXPECT_EQ(Formatters::counted(1, one, many), QStringLiteral("1\u00A0Dokument"));
    EXPECT_EQ(Formatters::counted(2, one, many), QStringLiteral("2\u00A0Dokumente"));
    // The bare noun follows the same rule as counted(), without the number in front.
    EXPECT_EQ(Formatters::noun(1, one, many), one);
}

// A value in a wrapped sentence keeps its hyphens, colons and slashes from
// breaking the line; the text itself reads the same.
TEST(Formatters, AValueShownUnbrokenHasNoBreakInside)
{
    const struct {
        QString value;
        QString shown;
    } rows[] = {
        {QStringLiteral("post.muster-logistik.de"), QStringLiteral("post.muster\u2011logistik.de")},
        {QStringLiteral("neu.example.org:8443"), QStringLiteral("neu.example.org:\u20608443")},
        {QStringLiteral("http://127.0.0.1:8080/kestro"), QStringLiteral("http:\u2060/\u2060/\u2060127.0.0.1:\u20608080/\u2060kestro")},
    };
    for (const auto& row : rows) {
        const QString shown = Formatters::unbroken(row.value);
        EXPECT_EQ(shown, row.shown);
        QString plain = shown;
        // Takes both substitutions back to show that nothing else was changed. It works on a copy,
        // because remove() and replace() edit in place and shown is still needed below.
        EXPECT_EQ(plain.remove(QChar(0x2060)).replace(QChar(0x2011), QLatin1Char('-')), row.value);
        // The finder starts at position 0, so the first line boundary it meets must be the end of
        // the text.
        QTextBoundaryFinder lines(QTextBoundaryFinder::Line, shown);
        lines.toNextBoundary();
        EXPECT_EQ(lines.position(), shown.size()) << row.value.toStdString();
    }
    // The colon after "Umgezogen" gets no joiner: the rest of the sentence may still wrap.
    const QString sentence = QStringLiteral("Umgezogen: neu.example.org:8443. Melde dich an.");
    EXPECT_EQ(Formatters::unbrokenIn(sentence, QStringLiteral("neu.example.org:8443")),
        QStringLiteral("Umgezogen: neu.example.org:\u20608443. Melde dich an."));
}
