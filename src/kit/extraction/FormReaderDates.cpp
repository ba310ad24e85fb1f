/*
 * Finds German dates in text, written in numbers or with a month name, and turns them into checked
 * points in time. Text is normalised by parseDate and handed to dates, which runs both expressions
 * and passes each hit through day. A hit that is no real date is skipped without ending the
 * search.
 */
#include "kit/extraction/FormReader.h"

#include "kit/core/Calendar.h"
#include "kit/core/FixedRegex.h"
#include "kit/core/TextFolding.h"
#include "kit/extraction/TextReading.h"

#include <algorithm>

namespace kestrovalen {

namespace {

// The digit guards at both ends stop a match inside a longer number. In "15.03.1850" the
// four-digit branch wants 19 or 20, and the two-digit branch would take 18 but is refused because
// a 5 follows, so nothing matches.
const FixedRegex& numericDate()
{
    static const FixedRegex pattern(uR"((?<!\d)(\d{1,2})\.\s?(\d{1,2})\.\s?((?:19|20)\d{2}|\d{2})(?!\d))");
    return pattern;
}

// Expects normalised text: month names in lower case and März as "marz" or "maerz".
const FixedRegex& namedDate()
{
    static const FixedRegex pattern(
        uR"((?<!\d)(\d{1,2})\.\s?(januar|februar|marz|maerz|april|mai|juni|juli|august|september|oktober|november|dezember)\s(\d{4}))");
    return pattern;
}

std::optional<int> monthNumber(QStringView name)
{
    static const std::pair<const char16_t*, int> names[]{
        {u"januar", 1}, {u"februar", 2}, {u"marz", 3},    {u"maerz", 3},     {u"april", 4},
        {u"mai", 5},    {u"juni", 6},    {u"juli", 7},    {u"august", 8},    {u"september", 9},
        {u"oktober", 10}, {u"november", 11}, {u"dezember", 12},
    };
    return lookUp(names, name);
}

// The upper bound keeps the conversion to int within range.
std::optional<int> smallNumber(QStringView digits)
{
    const std::optional<qint64> value = decimalInteger(digits);
    if (!value || *value < 0 || *value > 9999)
        return std::nullopt;
    return int(*value);
}

} // namespace

// The range test comes first, then the day is read back from the built date. A 31st that has moved
// on to the 1st of the next month no longer equals 31 and is refused.
std::optional<QDateTime> FormReader::day(int year, int month, int dayOfMonth)
{
    if (month < 1 || month > 12 || dayOfMonth < 1 || dayOfMonth > 31 || year < 1900 || year > 2100)
        return std::nullopt;
    const std::optional<QDateTime> date = Calendar::date(year, month, dayOfMonth);
    // 31 April must not roll over into May.
    if (!date || Calendar::day(*date) != dayOfMonth)
        return std::nullopt;
    return date;
}

QList<QDateTime> FormReader::dates(const QString& normalized)
{
    QList<std::pair<qsizetype, QDateTime>> found;
    for (const FixedRegex::Match& match : numericDate().allMatches(normalized)) {
        const std::optional<int> d = smallNumber(match.captured(normalized, 1));
        const std::optional<int> m = smallNumber(match.captured(normalized, 2));
        std::optional<int> y = smallNumber(match.captured(normalized, 3));
        if (!d || !m || !y)
            continue;
        // Two-digit years split at 70: 69 becomes 2069, 70 becomes 1970 and 24 becomes 2024.
        // Four-digit years pass unchanged.
        if (*y < 100)
            *y += *y >= 70 ? 1900 : 2000;
        if (const std::optional<QDateTime> date = day(*y, *m, *d))
            found.append({match.start(), *date});
    }
    for (const FixedRegex::Match& match : namedDate().allMatches(normalized)) {
        const std::optional<int> d = smallNumber(match.captured(normalized, 1));
        const std::optional<int> m = monthNumber(match.captured(normalized, 2));
        const std::optional<int> y = smallNumber(match.captured(normalized, 3));
        if (!d || !m || !y)
            continue;
        if (const std::optional<QDateTime> date = day(*y, *m, *d))
            found.append({match.start(), *date});
    }
    // Numeric hits were all collected before named ones, so positions must be sorted to restore
    // text order. In "15. marz 2024, 1.3.24" the second date was found first, and parseDate relies
    // on the front being the earliest in the text.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<QDateTime> result;
    result.reserve(found.size());
    for (const auto& entry : found)
        result.append(entry.second);
    return result;
}

std::optional<QDateTime> FormReader::parseDate(QStringView text)
{
    const QList<QDateTime> found = dates(normalizedLabel(text));
    if (found.isEmpty())
        return std::nullopt;
    return found.front();
}

} // namespace kestrovalen
