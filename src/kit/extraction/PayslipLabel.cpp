/*
 * Derives a label from the row around a picked amount: joins the texts up to it, blanks out the
 * numbers and keeps the first longer words that remain.
 */
#include "kit/extraction/PayslipExtractor.h"

#include "kit/core/FixedRegex.h"
#include "kit/core/TextFolding.h"
#include "kit/extraction/TextReading.h"

namespace kestrovalen {

namespace {

// Numbers with their signs and units: rates, other amounts, day counts.
const FixedRegex& amountPattern()
{
    static const FixedRegex pattern(uR"(-?\d[\d.,]*\s?(%|€|eur)?-?)", FixedRegex::caseInsensitive);
    return pattern;
}

} // namespace

std::optional<QString> PayslipExtractor::label(const TextLine& line, const QList<TextLine>& lines)
{
    // Stands alone as the row when no row contains the line.
    QList<TextLine> row{line};
    for (const QList<TextLine>& candidate : rows(lines)) {
        if (candidate.contains(line)) {
            row = candidate;
            break;
        }
    }
    QStringList texts;
    for (const TextLine& other : row) {
        // The tolerance admits the line itself, so a label recognised together with its amount
        // still counts.
        if (other.x < line.x + 0.001)
            texts.append(other.text);
    }
    QString joined = texts.join(u' ');
    const QList<FixedRegex::Match> numbers = amountPattern().allMatches(joined);
    // Replaced from the back, since each replacement may change the length and shift the offsets
    // of later matches.
    for (auto it = numbers.crbegin(); it != numbers.crend(); ++it)
        joined.replace(it->start(), it->end() - it->start(), QStringLiteral(" "));

    QStringList kept;
    for (const QString& word : normalizedLabel(joined).split(u' ', Qt::SkipEmptyParts)) {
        // Shorter words are dropped before counting, so they take none of the four places.
        if (characterCount(word) >= 2)
            kept.append(word);
        if (kept.size() == 4)
            break;
    }
    if (kept.isEmpty())
        return std::nullopt;
    return kept.join(u' ');
}

} // namespace kestrovalen
