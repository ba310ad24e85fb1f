/*
 * Turns amounts, counts, sizes and dates into the German texts that views and messages show.
 * Locale-dependent formatting done here goes through the one constant locale in german(), so the
 * desktop's own settings do not reach it. Dates take one of two paths: days go through
 * berlinDay(), moments through toLocalTime(). Nothing keeps state beyond that locale, so calls may
 * come in any order.
 */
#include "app/model/Formatters.h"

#include "kit/core/Calendar.h"
#include "kit/model/Classifier.h"

#include <algorithm>
#include <cmath>

namespace kestrovalen::Formatters {

namespace {

// Half to even on whole euros, in integers: exact for every 64-bit amount.
qint64 roundedEuros(qint64 cents)
{
    // Division cuts towards zero, so the step below leads away from it: -350 gives -3 with -50
    // left, a tie on an odd number, and becomes -4; 250 gives 2 with 50 left and stays 2.
    qint64 euros = cents / 100;
    const qint64 rest = cents % 100; // same sign as cents
    const qint64 away = rest < 0 ? -rest : rest;
    if (away > 50 || (away == 50 && euros % 2 != 0))
        euros += cents < 0 ? -1 : 1;
    return euros;
}

} // namespace

const QLocale& german()
{
    static const QLocale locale(QLocale::German, QLocale::Germany);
    return locale;
}

QString euroShort(qint64 cents)
{
    return german().toString(roundedEuros(cents)) + QChar(0x00A0) + QChar(0x20AC);
}

QString shortMonth(const QDateTime& date)
{
    return german().standaloneMonthName(Calendar::month(date), QLocale::ShortFormat);
}

QString monthYear(const QDateTime& date)
{
    return Classifier::monthTitle(date);
}

QString number(qint64 value)
{
    return german().toString(value);
}

QString percent(double fraction, int decimals, bool sign)
{
    const double value = fraction * 100;
    const QString magnitude = german().toString(std::abs(value), 'f', decimals);
    // Compared as text, so that the sign follows what the reader sees: -0.0004 with one decimal
    // reads "0,0", the same as zero, and gets no minus.
    const bool rounded = magnitude == german().toString(0.0, 'f', decimals);
    QString prefix;
    if (value < 0 && !rounded)
        prefix = QStringLiteral("-");
    else if (sign)
        prefix = QStringLiteral("+");
    return prefix + magnitude + QChar(0x00A0) + QLatin1Char('%');
}

namespace {

// Whole kilobytes, megabytes with one decimal, larger units with two,
// without trailing zeros, as the platform's byte-count formatter writes them.
QString byteCount(qint64 bytes, double base)
{
    // Below one unit the exact count is shown; a negative one reads "0 Byte".
    if (bytes < base)
        return QStringLiteral("%1 Byte").arg(std::max<qint64>(bytes, 0));
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = double(bytes) / base;
    int unit = 0;
    // Rounded as shown: 999,6 KB reads "1 MB", not "1.000 KB".
    const auto shown = [&] {
        const double scale = std::pow(10.0, std::min(unit, 2));
        return std::round(value * scale) / scale;
    };
    // 999600 bytes start as 999.6 KB, which rounds to 1000, so they move on to 0.9996 MB, shown as
    // 1. The loop stops at the last entry of units.
    while (shown() >= base && unit < 4) {
        value /= base;
        ++unit;
    }
    QString number = german().toString(shown(), 'f', std::min(unit, 2));
    if (unit > 0) {
        // From MB on there is a comma to stop at: "10,0" becomes "10," and then "10". A whole
        // "100" KB would lose zeros that count.
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char(',')))
            number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

} // namespace

QString fileSize(qint64 bytes)
{
    return byteCount(bytes, 1000);
}

QString dataSize(qint64 bytes)
{
    return byteCount(bytes, 1024);
}

QString longDate(const QDate& date)
{
    return german().toString(date, u"d. MMMM yyyy");
}

namespace {

QDate berlinDay(const QDateTime& day)
{
    // A day stored as 23:30 UTC on 31 December is 1 January here, as Berlin is an hour ahead in
    // winter.
    return day.toTimeZone(Calendar::timeZone()).date();
}

} // namespace

QString stamp(const QDateTime& moment)
{
    return german().toString(moment.toLocalTime(), u"dd.MM.yy, HH:mm");
}

QString time(const QDateTime& moment)
{
    return german().toString(moment.toLocalTime().time(), u"HH:mm");
}

QString numericDate(const QDateTime& day)
{
    return german().toString(berlinDay(day), u"dd.MM.yyyy");
}

QString shortDate(const QDateTime& day)
{
    return german().toString(berlinDay(day), u"d. MMM yyyy");
}

QString shortMonthYear(const QDateTime& day)
{
    return german().toString(berlinDay(day), u"MMM yyyy");
}

QString monthName(int month)
{
    return german().standaloneMonthName(month, QLocale::LongFormat);
}

QString shortDateTime(const QDateTime& moment)
{
    return german().toString(moment.toLocalTime(), u"d. MMM yyyy, HH:mm");
}

QString longDateTime(const QDateTime& moment)
{
    // The quotes keep "um" as text; its m would otherwise be read as minutes.
    return german().toString(moment.toLocalTime(), u"d. MMMM yyyy 'um' HH:mm");
}

QString counted(qint64 count, const QString& one, const QString& many)
{
    // A no-break space: a wrapped line never parts the number from its noun.
    return QString::number(count) + QChar(0x00A0) + noun(count, one, many);
}

QString noun(qint64 count, const QString& one, const QString& many)
{
    return count == 1 ? one : many;
}

QString quotedNames(const QStringList& names)
{
    QStringList quoted;
    for (const QString& name : names)
        quoted << QStringLiteral("„") + name + QStringLiteral("“");
    // No names give an empty text, one name stands without "und".
    if (quoted.size() < 2)
        return quoted.value(0);
    const QString last = quoted.takeLast();
    return quoted.join(QStringLiteral(", ")) + QStringLiteral(" und ") + last;
}

QString unbroken(const QString& value)
{
    QString shown;
    // Room for the worst case, a joiner after each character.
    shown.reserve(value.size() * 2);
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        shown += c == QLatin1Char('-') ? QChar(0x2011) : c;
        // A line may break after a colon or slash ("neu.example.org:" above
        // "8443"): a word joiner, which takes no room, keeps the next part on.
        if ((c == QLatin1Char(':') || c == QLatin1Char('/')) && i + 1 < value.size())
            shown += QChar(0x2060);
    }
    return shown;
}

QString unbrokenIn(const QString& text, const QString& value)
{
    if (value.isEmpty())
        return text;
    QString shown = text;
    return shown.replace(value, unbroken(value));
}

} // namespace kestrovalen::Formatters
