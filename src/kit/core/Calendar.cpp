/*
 * Turns points in time into Berlin calendar fields and back, using ICU. One calendar is set up per
 * process and cloned once per thread; each calculation first sets or clears its thread's clone, so
 * nothing carries over from the call before. Computed times pass through fromUDate and leave in
 * UTC. ICU months count from 0 and the months handed in and out count from 1, so the shift by one
 * happens at each crossing.
 */
#include "kit/core/Calendar.h"

#include <QtGlobal>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cmath>
#include <limits>
#include <memory>

namespace kestrovalen::Calendar {

namespace {

const icu::Calendar& prototype()
{
    static const std::unique_ptr<icu::Calendar> calendar = [] {
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone("Europe/Berlin"));
        icu::UnicodeString id;
        // For an unknown name ICU returns a substitute zone that behaves like GMT, not null.
        // Without the comparison every day and month boundary would silently move by one or two
        // hours.
        if (!zone || zone->getID(id) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID))
            qFatal("the time zone Europe/Berlin is missing from this installation");
        UErrorCode status = U_ZERO_ERROR;
        // The calendar takes ownership of the zone, hence release().
        auto gregorian = std::make_unique<icu::GregorianCalendar>(zone.release(), icu::Locale("de", "DE"), status);
        if (U_FAILURE(status))
            qFatal("the Gregorian calendar cannot be made: %s", u_errorName(status));
        return std::unique_ptr<icu::Calendar>(std::move(gregorian));
    }();
    return *calendar;
}

// ICU calendars change when asked, so each thread works on its own copy of
// the one shared calendar.
icu::Calendar& calendar()
{
    thread_local const std::unique_ptr<icu::Calendar> local(prototype().clone());
    return *local;
}

std::optional<QDateTime> fromUDate(UDate udate)
{
    // The bound lies just under the 64-bit limit of about 9.22e18, so llround cannot overflow; NaN
    // and infinity are refused first.
    if (!std::isfinite(udate) || std::fabs(udate) > 9.0e18)
        return std::nullopt;
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(udate)), Qt::UTC);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

// The reference is the thread's one calendar: the next call on this thread changes it, so read the
// fields before asking about another time.
icu::Calendar& at(const QDateTime& time)
{
    icu::Calendar& cal = calendar();
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(UDate(time.toMSecsSinceEpoch()), status);
    return cal;
}

// 00:00 of a Berlin day; a day that begins in a skipped hour begins at its
// first existing moment.
std::optional<QDateTime> midnight(int year, int month, int day)
{
    icu::Calendar& cal = calendar();
    // Clears the time of day as well, so the fields not set below count as zero and the result is
    // midnight.
    cal.clear();
    cal.set(UCAL_EXTENDED_YEAR, year);
    cal.set(UCAL_MONTH, month - 1);
    cal.set(UCAL_DATE, day);
    UErrorCode status = U_ZERO_ERROR;
    const UDate udate = cal.getTime(status);
    return U_SUCCESS(status) ? fromUDate(udate) : std::nullopt;
}

int field(icu::Calendar& cal, UCalendarDateFields f)
{
    UErrorCode status = U_ZERO_ERROR;
    return cal.get(f, status);
}

} // namespace

// Sets the calendar once and reads all fields from that one instant. 31 January 2025 23:30 UTC
// gives 1 February 2025, 00:30.
Parts parts(const QDateTime& time)
{
    icu::Calendar& cal = at(time);
    return { field(cal, UCAL_EXTENDED_YEAR), field(cal, UCAL_MONTH) + 1, field(cal, UCAL_DATE),
             field(cal, UCAL_HOUR_OF_DAY), field(cal, UCAL_MINUTE), field(cal, UCAL_SECOND),
             field(cal, UCAL_MILLISECOND) };
}

int year(const QDateTime& time)
{
    return field(at(time), UCAL_EXTENDED_YEAR);
}

int month(const QDateTime& time)
{
    return field(at(time), UCAL_MONTH) + 1;
}

int day(const QDateTime& time)
{
    return field(at(time), UCAL_DATE);
}

std::optional<QDateTime> date(int year, int month, int day, int hour, int minute, int second)
{
    if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0
        || second > 59 || year < -5000000 || year > 5000000)
        return std::nullopt;
    icu::Calendar& cal = calendar();
    cal.clear();
    cal.set(UCAL_EXTENDED_YEAR, year);
    cal.set(UCAL_MONTH, month - 1);
    // The first of the month stands in while the month's length is asked for. ICU would otherwise
    // roll a surplus day over: 29 February 2025 would become 1 March, whereas here 29 > 28 gives
    // no result.
    cal.set(UCAL_DATE, 1);
    UErrorCode status = U_ZERO_ERROR;
    if (day > cal.getActualMaximum(UCAL_DATE, status) || U_FAILURE(status))
        return std::nullopt;
    cal.set(UCAL_DATE, day);
    cal.set(UCAL_HOUR_OF_DAY, hour);
    cal.set(UCAL_MINUTE, minute);
    cal.set(UCAL_SECOND, second);
    cal.set(UCAL_MILLISECOND, 0);
    const UDate udate = cal.getTime(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return fromUDate(udate);
}

std::optional<QDateTime> monthDate(int year, int month)
{
    return date(year, month, 1, 12);
}

std::optional<QDateTime> adding(Component component, qint64 value, const QDateTime& time)
{
    if (!time.isValid())
        return std::nullopt;
    UCalendarDateFields f = UCAL_DATE;
    switch (component) {
    case Component::day:
        f = UCAL_DATE;
        break;
    case Component::week:
        f = UCAL_WEEK_OF_YEAR;
        break;
    case Component::month:
        f = UCAL_MONTH;
        break;
    case Component::year:
        f = UCAL_EXTENDED_YEAR;
        break;
    }
    // ICU adds 32-bit amounts; an unchecked cast would turn 4294967297 into 1.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    icu::Calendar& cal = at(time);
    UErrorCode status = U_ZERO_ERROR;
    // 29 March 2025 12:00 plus one day is 30 March 12:00, only 23 hours later.
    cal.add(f, int32_t(value), status);
    if (U_FAILURE(status))
        return std::nullopt;
    const UDate udate = cal.getTime(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return fromUDate(udate);
}

// Falls back to the given time, unchanged, if no midnight can be formed.
QDateTime startOfDay(const QDateTime& time)
{
    const Parts p = parts(time);
    return midnight(p.year, p.month, p.day).value_or(time);
}

QDateTime startOfMonth(const QDateTime& time)
{
    const Parts p = parts(time);
    return midnight(p.year, p.month, 1).value_or(time);
}

QTimeZone timeZone()
{
    static const QTimeZone zone("Europe/Berlin");
    return zone;
}

} // namespace kestrovalen::Calendar
