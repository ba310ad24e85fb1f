#pragma once

#include "kit/extraction/TextLine.h"

#include <QDateTime>
#include <QList>

#include <optional>

namespace kestrovalen {

// The month a payslip covers. Every month-and-year mention in the lines votes,
// weighted by where it stands; the heaviest month wins.
namespace Period {

// A month is the date of its first day at 12:00 in Berlin.
[[nodiscard]] std::optional<QDateTime> date(int year, int month);

[[nodiscard]] std::optional<QDateTime> find(const QList<TextLine>& lines);

} // namespace Period

} // namespace kestrovalen
