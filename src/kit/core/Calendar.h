#pragma once

#include <QDateTime>
#include <QTimeZone>

#include <optional>

namespace kestrovalen {

// The one calendar of the system: Gregorian, locale de_DE, time zone
// Europe/Berlin. Every year, month, week and day of a point in time is taken
// here, never in the device's own time zone, so a payslip is filed, titled
// and summed under the same month on every computer.
namespace Calendar {

enum class Component { day, week, month, year };

struct Parts {
    int year = 0;
    int month = 0; // 1 to 12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The fields of a point in time in Berlin.
[[nodiscard]] Parts parts(const QDateTime& time);
[[nodiscard]] int year(const QDateTime& time);
[[nodiscard]] int month(const QDateTime& time);
[[nodiscard]] int day(const QDateTime& time);

// A Berlin wall-clock time; nothing for a month outside 1 to 12, a day the
// month lacks or a time of day out of range. A wall time skipped by the
// change to summer time moves forward.
[[nodiscard]] std::optional<QDateTime> date(int year, int month, int day, int hour = 12, int minute = 0,
                                            int second = 0);

// A month is the date of its first day at 12:00.
[[nodiscard]] std::optional<QDateTime> monthDate(int year, int month);

// Adds calendar components, keeping the wall-clock time (a day is not always
// 24 hours). A month that lacks the day lands on its last day: 31 January
// plus one month is the last day of February. Nothing when the calendar
// cannot form the result.
[[nodiscard]] std::optional<QDateTime> adding(Component component, qint64 value, const QDateTime& time);

// Midnight of the day, and of the first day of the month, in Berlin.
[[nodiscard]] QDateTime startOfDay(const QDateTime& time);
[[nodiscard]] QDateTime startOfMonth(const QDateTime& time);

// The Berlin time zone, for display.
[[nodiscard]] QTimeZone timeZone();

} // namespace Calendar

} // namespace kestrovalen
