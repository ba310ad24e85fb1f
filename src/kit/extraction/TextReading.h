#pragma once

#include <QString>
#include <QStringView>

#include <cstddef>
#include <optional>
#include <utility>

namespace kestrovalen {

// Small readings of recognised text shared by the extraction steps.

// A decimal integer written with an optional sign and ASCII digits only;
// other Unicode digits, an empty text and values beyond 64 bits are no number.
[[nodiscard]] std::optional<qint64> decimalInteger(QStringView text);

// User-perceived characters (grapheme clusters), as lengths of printed text
// are counted.
[[nodiscard]] qsizetype characterCount(QStringView text);

// Characters that are letters, and that are numbers, in Unicode's sense.
[[nodiscard]] qsizetype letterCount(QStringView text);
[[nodiscard]] qsizetype numberCount(QStringView text);

// The text without blanks and tabs (any space separator) at either end; line
// breaks stay.
[[nodiscard]] QStringView trimHorizontal(QStringView text);

// The value of the first entry of a fixed word table whose word equals `key`.
template <typename Value, std::size_t N>
[[nodiscard]] std::optional<Value> lookUp(const std::pair<const char16_t*, Value> (&table)[N], QStringView key)
{
    for (const auto& [word, value] : table) {
        if (key == QStringView(word))
            return value;
    }
    return std::nullopt;
}

} // namespace kestrovalen
