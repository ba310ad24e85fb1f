/*
 * Turns amounts, dates, fractions and sizes into German text, whatever the system locale. Each
 * function that needs a locale keeps its own static one, built on the first call. Month titles
 * come from Classifier instead.
 */
#include "app/support/Formatters.h"

#include "kit/core/Calendar.h"
#include "kit/model/Classifier.h"

#include <QLocale>

namespace kestrovalen::Formatters {

namespace {

// Half to even on whole euros, in integers: exact for every 64-bit amount.
qint64 roundedEuros(qint64 cents)
{
    // Division truncates towards zero, so the correction goes away from zero. 250 cents stay 2
    // because 2 is even, 350 become 4, and -350 start as -3 with 50 left over and become -4.
    qint64 euros = cents / 100;
    const qint64 rest = cents % 100; // same sign as cents
    const qint64 away = rest < 0 ? -rest : rest;
    if (away > 50 || (away == 50 && euros % 2 != 0))
        euros += cents < 0 ? -1 : 1;
    return euros;
}

} // namespace

QString euroShort(qint64 cents)
{
    static const QLocale german(QLocale::German, QLocale::Germany);
    return german.toString(roundedEuros(cents)) + QChar(0x00A0) + QChar(0x20AC);
}

QString shortMonth(const QDateTime& date)
{
    static const QLocale german(QLocale::German, QLocale::Germany);
    return german.standaloneMonthName(Calendar::month(date), QLocale::ShortFormat);
}

QString monthYear(const QDateTime& date)
{
    return Classifier::monthTitle(date);
}

QString number(qint64 value)
{
    static const QLocale german(QLocale::German, QLocale::Germany);
    return german.toString(value);
}

QString percent(double fraction, int decimals)
{
    static const QLocale german(QLocale::German, QLocale::Germany);
    return german.toString(fraction * 100, 'f', decimals) + QChar(0x00A0) + QLatin1Char('%');
}

QString dataSize(qint64 bytes)
{
    static const QLocale german(QLocale::German, QLocale::Germany);
    // Zero decimals: the size is rounded to a whole number of its unit.
    return german.formattedDataSize(bytes, 0, QLocale::DataSizeTraditionalFormat);
}

QString longDate(const QDate& date)
{
    static const QLocale german(QLocale::German, QLocale::Germany);
    return german.toString(date, u"d. MMMM yyyy");
}

} // namespace kestrovalen::Formatters
