/*
 * Divides a scanned batch into documents by page markers, continuation words, dropped blank pages
 * and overrides. The main pass in documents walks the pages once and, where neither an override
 * nor a dropped blank decides, asks startsDocument to compare a page with the last one placed.
 * That in turn reads both pages' markers through an ordered list of expressions.
 */
#include "kit/extraction/BatchSplitter.h"

#include "kit/core/FixedRegex.h"
#include "kit/extraction/TextReading.h"

namespace kestrovalen {

namespace {

constexpr int markerOptions = FixedRegex::caseInsensitive | FixedRegex::anchorsMatchLines;

// The order is the priority. "Seite 2 von 3" also matches the uncounted expression, so the counted
// one has to come first or the total would be lost.
const QList<const FixedRegex*>& markerPatterns()
{
    static const FixedRegex pageOfCount(
        uR"(\b(?:seite|blatt|page)\s*:?\s*(\d{1,3})\s*(?:von|aus|of|/)\s*(\d{1,3})\b)", markerOptions);
    static const FixedRegex pageAlone(uR"(\b(?:seite|blatt|page)\s*:?\s*(\d{1,3})\b)", markerOptions);
    static const FixedRegex betweenDashes(uR"(^\s*-\s*(\d{1,3})\s*-\s*$)", markerOptions);
    static const FixedRegex slashed(uR"(^\s*(\d{1,2})\s*/\s*(\d{1,2})\s*$)", markerOptions);
    static const QList<const FixedRegex*> patterns{&pageOfCount, &pageAlone, &betweenDashes, &slashed};
    return patterns;
}

const FixedRegex& continuation()
{
    static const FixedRegex pattern(uR"(^\s*(?:übertrag|uebertrag|fortsetzung)\b)", markerOptions);
    return pattern;
}

std::optional<BatchSplitter::Marker> markerIn(const FixedRegex& pattern, const QString& text)
{
    const std::optional<FixedRegex::Match> match = pattern.firstMatch(text);
    if (!match)
        return std::nullopt;
    const std::optional<qint64> page = decimalInteger(match->captured(text, 1));
    if (!page || *page < 1)
        return std::nullopt;
    // Two of the expressions have no second group, so a marker without a count is a normal result
    // here.
    if (match->groups.size() < 3 || !match->has(2))
        return BatchSplitter::Marker{*page, std::nullopt};
    const std::optional<qint64> count = decimalInteger(match->captured(text, 2));
    if (!count)
        return BatchSplitter::Marker{*page, std::nullopt};
    // A page beyond its count is no page marker: a line "7/3" gives nothing, while "3/7" gives
    // page 3 of 7.
    if (*count < *page)
        return std::nullopt;
    return BatchSplitter::Marker{*page, count};
}

} // namespace

std::optional<BatchSplitter::Marker> BatchSplitter::marker(const QList<TextLine>& lines)
{
    // Every line is tried with one expression before the next expression, so
    // a counted marker low on the page beats an uncounted one above it.
    for (const FixedRegex* pattern : markerPatterns()) {
        for (const TextLine& line : lines) {
            if (const std::optional<Marker> found = markerIn(*pattern, line.text))
                return found;
        }
    }
    return std::nullopt;
}

// The page's own marker outranks everything else, then a continuation word joins, and only then
// does the page before count. After "Seite 2 von 3" an unmarked page joins; after "Seite 3 von 3",
// or a page with no count, it starts a document.
bool BatchSplitter::startsDocument(const QList<TextLine>& lines, const std::optional<QList<TextLine>>& after)
{
    if (!after)
        return true;
    if (const std::optional<Marker> own = marker(lines))
        return own->page == 1;
    for (const TextLine& line : lines) {
        if (continuation().search(line.text))
            return false;
    }
    const std::optional<Marker> previous = marker(*after);
    const bool announcedMore = previous && previous->of && previous->page < *previous->of;
    return !announcedMore;
}

QList<QList<ScanPage>> BatchSplitter::documents(const QList<ScanPage>& pages, const QHash<QUuid, bool>& overrides,
                                                const QSet<QUuid>& keep)
{
    QList<QList<ScanPage>> finished;
    QList<ScanPage> current;
    std::optional<qsizetype> previous;
    // A dropped blank acts as a separator: the next placed page starts a document even if its
    // marker says otherwise, unless an override joins it.
    bool droppedSincePlaced = false;

    for (qsizetype index = 0; index < pages.size(); ++index) {
        const ScanPage& page = pages.at(index);
        if (page.isBlank && !keep.contains(page.id)) {
            droppedSincePlaced = true;
            continue;
        }
        bool starts;
        // An override is looked up first and so beats the separator too. False on the first placed
        // page has nothing to join, and that page simply opens the first document.
        if (const auto override = overrides.constFind(page.id); override != overrides.constEnd())
            starts = override.value();
        else if (droppedSincePlaced || !previous)
            starts = true;
        else
            starts = startsDocument(page.lines, pages.at(*previous).lines);

        if (starts && !current.isEmpty()) {
            finished.append(current);
            current.clear();
        }
        current.append(page);
        // Remembers the last placed page, not the last scanned one, so dropped blanks are never
        // the page compared with.
        previous = index;
        droppedSincePlaced = false;
    }
    if (!current.isEmpty())
        finished.append(current);
    return finished;
}

QList<TextLine> BatchSplitter::lines(const QList<ScanPage>& pages)
{
    QList<TextLine> result;
    for (qsizetype index = 0; index < pages.size(); ++index) {
        // Copied by value, so renumbering leaves the pages' own lines as they were. Places count
        // from 0.
        for (TextLine line : pages.at(index).lines) {
            line.page = index;
            result.append(line);
        }
    }
    return result;
}

} // namespace kestrovalen
