#pragma once

#include <QDateTime>
#include <QList>
#include <QStringView>

#include <optional>

namespace kestrovalen {

namespace FormReader {

// The day at 12:00 in Berlin; nothing for a month outside 1 to 12, a day
// outside 1 to 31 or the month's length, a year outside 1900 to 2100.
[[nodiscard]] std::optional<QDateTime> day(int year, int month, int day);

// Every valid date of a normalised text ("15.03.2024", "1.3.24",
// "15. marz 2024"), in text order.
[[nodiscard]] QList<QDateTime> dates(const QString& normalized);

// The first date of any text, after normalising it.
[[nodiscard]] std::optional<QDateTime> parseDate(QStringView text);

} // namespace FormReader

} // namespace kestrovalen
