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

} // namespace Formatters

} // namespace kestrovalen
