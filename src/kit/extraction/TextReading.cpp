/*
 * Parses integers, counts characters and trims blanks in recognised text, working on views without
 * changing them. The three counts share one routine and differ only in the test put to a
 * character's first code point. That routine goes unit by unit through plain text and by grapheme
 * boundaries through the rest.
 */
#include "kit/extraction/TextReading.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>

namespace kestrovalen {

namespace {

bool isHorizontalSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Each character counted once by its first code point (a base letter with a
// combining mark is one letter).
template <typename Test>
qsizetype countCharacters(QStringView text, Test test)
{
    // Plain Latin text without combining marks or CR LF: one unit, one character.
    const bool simple = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x300 && c != u'\r'; });
    if (simple)
        return std::count_if(text.begin(), text.end(), [&](QChar c) { return test(char32_t(c.unicode())); });
    qsizetype count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end > start) {
            char32_t first = text.at(start).unicode();
            // A surrogate pair is joined only when both halves lie in this cluster; a lone half is
            // tested as it stands.
            if (text.at(start).isHighSurrogate() && start + 1 < end && text.at(start + 1).isLowSurrogate())
                first = QChar::surrogateToUcs4(text.at(start), text.at(start + 1));
            if (test(first))
                ++count;
        }
        start = end;
    }
    return count;
}

} // namespace

std::optional<qint64> decimalInteger(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulated negatively so that the most negative value still fits.
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Division truncates towards zero, so this tells beforehand whether the next step would
        // pass the minimum. At -922337203685477580 a digit 8 still fits exactly, while 9 moves the
        // bound to -922337203685477579 and is refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart: 9223372036854775808 is read with a minus sign
        // and refused without one.
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

qsizetype characterCount(QStringView text)
{
    return countCharacters(text, [](char32_t) { return true; });
}

qsizetype letterCount(QStringView text)
{
    return countCharacters(text, [](char32_t c) { return QChar::isLetter(c); });
}

qsizetype numberCount(QStringView text)
{
    return countCharacters(text, [](char32_t c) { return QChar::isNumber(c); });
}

QStringView trimHorizontal(QStringView text)
{
    // In an all-blank text start reaches end and the result is empty. The view points into the
    // caller's text, which must outlive it.
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isHorizontalSpace(text.at(start)))
        ++start;
    while (end > start && isHorizontalSpace(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

} // namespace kestrovalen
