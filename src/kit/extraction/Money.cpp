/*
 * Converts between German amount text and signed 64-bit euro cents. Reading runs a regular
 * expression over the text and hands the captured digits to one overflow-checked parser; the sign
 * comes from separate minus groups. parse builds on matches and falls back to whole euros, while
 * commalessCell has its own pattern whose digits already are cents. Text that doesn't fit gives an
 * empty result, not zero.
 */
#include "kit/extraction/Money.h"

#include "kit/core/FixedRegex.h"

#include <limits>

namespace kestrovalen::Money {

// Group 1 is a leading minus, 2 the euros, 3 the cents, 4 a trailing minus. The lookarounds refuse
// pieces of longer numbers and percentages: "12,345" and "19,00 %" don't match. In "10-12,50" the
// minus follows a digit, so the amount is a positive 12,50.
const char16_t* const pattern
    = uR"re((?<![\d,.])(-\s?)?(\d{1,3}(?:[.\x{2009}\x{202F}]\d{3})+|\d+),(\d{2})(?!\d)(?!\s?%)(\s?-)?)re";
// Group 2 is a dotted number whose last block has five digits, with an optional currency of up to
// four characters; group 3 is three to six bare digits without a leading zero.
const char16_t* const commaless = uR"re(^\s*(-\s?)?(?:(\d{1,3}(?:\.\d{3})+\d{2})(?:\s*[^\d\s.,]{1,4})?|([1-9]\d{2,5}))\s*$)re";

namespace {

const FixedRegex& amountRegex()
{
    static const FixedRegex regex(pattern);
    return regex;
}

const FixedRegex& commalessRegex()
{
    static const FixedRegex regex(commaless);
    return regex;
}

// The ASCII digits of the text read as a non-negative integer, skipping
// thousands separators; nothing when another digit (\d is any Unicode digit)
// or an overflow shows up.
std::optional<qint64> digitsValue(QStringView text)
{
    qint64 value = 0;
    bool any = false;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c >= u'0' && c <= u'9') {
            // Tests before multiplying, since signed overflow would be undefined behaviour.
            if (value > (std::numeric_limits<qint64>::max() - (c - u'0')) / 10)
                return std::nullopt;
            value = value * 10 + (c - u'0');
            any = true;
        } else if (ch.isDigit()) {
            return std::nullopt;
        }
    }
    if (!any)
        return std::nullopt;
    return value;
}

bool isHorizontalSpace(QChar c)
{
    // Includes the no-break and thin spaces but not line breaks, which stay in the text.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QStringView trimmedHorizontally(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isHorizontalSpace(text[start]))
        ++start;
    while (end > start && isHorizontalSpace(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// Grouped by three with ".", digits of the absolute value; safe for the
// smallest 64-bit value.
QString groupedDigits(quint64 value)
{
    const QString digits = QString::number(value);
    QString out;
    out.reserve(digits.size() + digits.size() / 3);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A dot goes where the digits left are a multiple of three: 1234567 gets one before the 2
        // and one before the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += QLatin1Char('.');
        out += digits[i];
    }
    return out;
}

} // namespace

QList<Match> matches(QStringView text)
{
    QList<Match> found;
    const double length = double(std::max<qsizetype>(text.size(), 1));
    for (const FixedRegex::Match& m : amountRegex().allMatches(text)) {
        const std::optional<qint64> euros = digitsValue(m.captured(text, 2));
        const std::optional<qint64> cents = digitsValue(m.captured(text, 3));
        if (!euros || !cents)
            continue;
        qint64 value = 0;
        // "1.234,56" becomes 1234 * 100 + 56 = 123456.
        if (__builtin_mul_overflow(*euros, qint64(100), &value) || __builtin_add_overflow(value, *cents, &value))
            continue;
        if (m.has(1) || m.has(4))
            value = -value;
        found.append({ value, double(m.start()) / length, { m.start(), m.end() } });
    }
    return found;
}

std::optional<qint64> parse(QStringView text)
{
    const QStringView trimmed = trimmedHorizontally(text);
    const QList<Match> found = matches(trimmed);
    if (!found.isEmpty())
        return found.last().cents;

    QString rest;
    rest.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        if (c != u'.' && c != QChar(0x20AC))
            rest += c;
    }
    QStringView number = trimmedHorizontally(rest);
    bool negative = false;
    if (!number.isEmpty() && (number[0] == u'+' || number[0] == u'-')) {
        negative = number[0] == u'-';
        number = number.mid(1);
    }
    if (number.isEmpty())
        return std::nullopt;
    // digitsValue skips whatever is no digit, so without this check "12a" would read as 12 euros.
    for (const QChar c : number) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    std::optional<qint64> euros = digitsValue(number);
    qint64 cents = 0;
    if (!euros || __builtin_mul_overflow(*euros, qint64(100), &cents))
        return std::nullopt;
    return negative ? -cents : cents;
}

QString format(qint64 cents, bool symbol)
{
    const bool negative = cents < 0;
    // Negating as unsigned is defined even for the smallest 64-bit value, whose magnitude has no
    // signed counterpart.
    const quint64 magnitude = negative ? quint64(0) - quint64(cents) : quint64(cents);
    QString text;
    if (negative)
        text += QLatin1Char('-');
    text += groupedDigits(magnitude / 100);
    text += QLatin1Char(',');
    const int fraction = int(magnitude % 100);
    text += QLatin1Char(char('0' + fraction / 10));
    text += QLatin1Char(char('0' + fraction % 10));
    if (symbol)
        text += QStringLiteral("\u00A0€");
    return text;
}

std::optional<qint64> commalessCell(QStringView cell)
{
    const std::optional<FixedRegex::Match> m = commalessRegex().firstMatch(cell);
    if (!m)
        return std::nullopt;
    // No factor of 100 here: "1.23456 EUR" gives 123456 cents, which is 1.234,56.
    const std::optional<qint64> value = digitsValue(m->captured(cell, m->has(2) ? 2 : 3));
    if (!value)
        return std::nullopt;
    return m->has(1) ? -*value : *value;
}

} // namespace kestrovalen::Money
