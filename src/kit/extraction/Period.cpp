/*
 * Finds the month a document is about by scoring text. Each line is searched once for German month
 * names with a year and once for numeric forms such as 03/2024; a hit becomes a date, and its
 * weight is added to that month's total in a map that lives for one call. The two searches are
 * independent, so both feed the same totals. The patterns are built on first use and shared from
 * then on.
 */
#include "kit/extraction/Period.h"

#include "kit/core/Calendar.h"
#include "kit/core/FixedRegex.h"
#include "kit/extraction/TextReading.h"

#include <QMap>

namespace kestrovalen {

namespace {

// Month names and abbreviations in lower case; the first equal entry wins.
std::optional<int> monthNumber(const QString& name)
{
    static const std::pair<const char16_t*, int> months[]{
        {u"januar", 1},     {u"jänner", 1},  {u"jaenner", 1}, {u"jan", 1},      {u"februar", 2},  {u"feb", 2},
        {u"märz", 3},       {u"maerz", 3},   {u"mär", 3},      {u"mrz", 3},      {u"april", 4},
        {u"apr", 4},        {u"mai", 5},     {u"juni", 6},     {u"jun", 6},      {u"juli", 7},
        {u"jul", 7},        {u"august", 8},  {u"aug", 8},      {u"september", 9}, {u"sept", 9},
        {u"sep", 9},        {u"oktober", 10}, {u"okt", 10},    {u"november", 11}, {u"nov", 11},
        {u"dezember", 12},  {u"dez", 12},
    };
    return lookUp(months, name);
}

// Group 1 is the month, group 2 the year. Each spelling here also stands in the table of
// monthNumber; one added only here would match and then be dropped in find.
const FixedRegex& named()
{
    static const FixedRegex pattern(
        uR"(\b(januar|jänner|jaenner|februar|märz|maerz|april|mai|juni|juli|august|september|oktober|november|dezember|jan|feb|mär|mrz|apr|jun|jul|aug|sept|sep|okt|nov|dez)\.?\s+(20\d{2})\b)",
        FixedRegex::caseInsensitive);
    return pattern;
}

const FixedRegex& numeric()
{
    // "03/2024" gives 3 and 2024. "15.03.2024" gives nothing: 15 is no month, and the lookbehind
    // rejects "03" for the dot before it. The lookahead keeps the year from being the start of a
    // longer number.
    static const FixedRegex pattern(uR"((?<![\d.])(0?[1-9]|1[0-2])\s?[/.\- ]\s?(20\d{2})(?!\d))");
    return pattern;
}

const FixedRegex& periodLabel()
{
    // Not anchored to word borders, so the label also counts inside a longer word.
    static const FixedRegex pattern(
        uR"((abrechnungs(monat|zeitraum|periode)|abrechnung (f(u|ü|ue)r|monat)|monat|zeitraum|periode))",
        FixedRegex::caseInsensitive);
    return pattern;
}

// The tail of a date broken over two lines ("15.\n03.2024") is no month.
const FixedRegex& dateTail()
{
    static const FixedRegex pattern(uR"(\d{1,2}\.$)");
    return pattern;
}

void add(QMap<qint64, std::pair<QDateTime, double>>& totals, const QDateTime& month, double weight)
{
    // A new month starts at a weight of 0, so the first mention needs no case of its own.
    auto& entry = totals[month.toMSecsSinceEpoch()];
    entry.first = month;
    entry.second += weight;
}

} // namespace

std::optional<QDateTime> Period::date(int year, int month)
{
    return Calendar::monthDate(year, month);
}

std::optional<QDateTime> Period::find(const QList<TextLine>& lines)
{
    // Keyed by the month's instant so that the sum and the tie order are fixed:
    // among equal totals the earliest month wins.
    QMap<qint64, std::pair<QDateTime, double>> totals;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const TextLine& line = lines.at(i);
        const QString& text = line.text;
        // With a label, y 0.1 and index 3 this is 0.9 + 3 + 0.5 = 4.4, and a month written as a
        // word gets 5.4. Without the label it is 2.4 and 3.4. Several weak mentions of one month
        // can still add up to more than one labelled mention.
        const double weight = (1 - line.y) + (periodLabel().search(text) ? 3 : 1) + (i < 25 ? 0.5 : 0);

        for (const FixedRegex::Match& match : named().allMatches(text)) {
            const std::optional<int> month = monthNumber(match.captured(text, 1).toString().toLower());
            const std::optional<qint64> year = decimalInteger(match.captured(text, 2));
            if (!month || !year)
                continue;
            if (const std::optional<QDateTime> when = date(int(*year), *month))
                add(totals, *when, weight + 1);
        }
        for (const FixedRegex::Match& match : numeric().allMatches(text)) {
            // For "15.\n03.2024" the three characters before the match are "5.\n", enough to see
            // the end of the day. The test of the start keeps the position from going negative.
            if (match.start() >= 3 && dateTail().search(text.mid(match.start() - 3, 3)))
                continue;
            const std::optional<qint64> month = decimalInteger(match.captured(text, 1));
            const std::optional<qint64> year = decimalInteger(match.captured(text, 2));
            if (!month || !year)
                continue;
            if (const std::optional<QDateTime> when = date(int(*year), int(*month)))
                add(totals, *when, weight);
        }
    }
    std::optional<std::pair<QDateTime, double>> best;
    for (const auto& entry : totals) {
        // Strictly greater, because the map is walked from the earliest month on; with >= the
        // latest would win a tie.
        if (!best || entry.second > best->second)
            best = entry;
    }
    if (!best)
        return std::nullopt;
    return best->first;
}

} // namespace kestrovalen
