#pragma once

#include "kit/model/Document.h"

#include <cmath>
#include <optional>

namespace kestrovalen {

// The tax year a wage-tax certificate states in its number field "year",
// truncated toward zero; nothing for a missing, non-finite or absurd year.
[[nodiscard]] inline std::optional<qint64> taxYearOf(const Document& certificate)
{
    const std::optional<double> year = certificate.number(QStringLiteral("year"));
    if (!year || !std::isfinite(*year) || std::fabs(*year) > 1.0e6)
        return std::nullopt;
    return qint64(std::trunc(*year));
}

} // namespace kestrovalen
