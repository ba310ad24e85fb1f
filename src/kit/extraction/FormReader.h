#pragma once

#include "kit/extraction/FormReading.h"
#include "kit/extraction/TextLine.h"
#include "kit/model/DocumentForm.h"

#include <QDateTime>
#include <QList>
#include <QStringView>

#include <optional>

namespace kestrovalen {

// Recognises the standard German forms in recognised text and reads their
// values.
namespace FormReader {

// Which form the text is, if any. Wage-tax certificates and pension
// statements are told before the payslip check, so their payslip-like
// wording does not hide them; a payslip that mentions a contract, an
// identity card or a policy gets no form.
[[nodiscard]] std::optional<DocumentForm> detect(QStringView text);

// The form of a document and its values; nothing when it is no known form.
[[nodiscard]] std::optional<FormReading> read(const QList<TextLine>& lines);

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
