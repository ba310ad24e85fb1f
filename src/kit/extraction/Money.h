#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace kestrovalen {

// German euro amounts. Every amount of the system is a signed 64-bit count of
// euro cents.
namespace Money {

// One amount found in a text.
struct Match {
    // The whole matched span in UTF-16 offsets: a leading minus with its
    // blank, the digits, comma and cents, and a trailing minus with its blank.
    struct Range {
        qsizetype start = 0;
        qsizetype end = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    qint64 cents = 0;
    // Offset of the match start divided by the text's length; below 1.
    double position = 0;
    Range range;

    friend bool operator==(const Match&, const Match&) = default;
};

// The amount pattern and the pattern of a table cell whose decimal comma was
// lost, in ICU syntax.
extern const char16_t* const pattern;
extern const char16_t* const commaless;

// Every amount in the text, in text order; amounts beyond 64-bit cents are
// dropped.
[[nodiscard]] QList<Match> matches(QStringView text);

// One amount that a user typed or that stands in a form field: the last
// amount found, else a whole number of euros; nothing when neither reads.
[[nodiscard]] std::optional<qint64> parse(QStringView text);

// German display form, "1.234,56" or with `symbol` "1.234,56 €" (a no-break
// space before the sign); exact for every 64-bit value.
[[nodiscard]] QString format(qint64 cents, bool symbol);

// A table cell whose decimal comma was lost ("1.23456 EUR", "123456").
[[nodiscard]] std::optional<qint64> commalessCell(QStringView cell);

} // namespace Money

} // namespace kestrovalen
