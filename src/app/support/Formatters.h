#pragma once

#include <QDateTime>
#include <QString>

namespace kestrovalen {

// Display texts for amounts and months, German and in Berlin time, so a
// month reads the same on every computer as the month a document is filed
// under.
namespace Formatters {

// Whole euros: "1.235 €" for 123456 cents (a no-break space before the sign);
// cents round half to even, like the platform's currency format.
[[nodiscard]] QString euroShort(qint64 cents);

// The abbreviated German month name, "Jan", "Mär", "Dez".
[[nodiscard]] QString shortMonth(const QDateTime& date);

// "März 2024": the same text the kit gives a payslip's title.
[[nodiscard]] QString monthYear(const QDateTime& date);

// "12.345": a whole number with German digit groups.
[[nodiscard]] QString number(qint64 value);

// "99,9 %": a fraction (0.999) as a percentage with the given decimals and
// a no-break space before the sign.
[[nodiscard]] QString percent(double fraction, int decimals);

// "5 GB": a size in bytes, powers of 1024, German decimals.
[[nodiscard]] QString dataSize(qint64 bytes);

// "14. Dezember 2026".
[[nodiscard]] QString longDate(const QDate& date);

} // namespace Formatters

} // namespace kestrovalen
