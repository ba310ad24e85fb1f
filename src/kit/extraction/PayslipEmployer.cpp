#include "kit/extraction/PayslipExtractor.h"

#include "kit/core/FixedRegex.h"
#include "kit/extraction/TextReading.h"

#include <algorithm>

namespace kestrovalen {

namespace {

const FixedRegex& companyHint()
{
    static const FixedRegex pattern(
        uR"(\b(gmbh|ag|kg|ohg|se|ug|e\.?\s?v\.?|mbh|co\.?|holding|group|gruppe|werke?|bank|versicherung|stadt|land|universit[aä]t|klinik)\b)",
        FixedRegex::caseInsensitive);
    return pattern;
}

// Headings, page markers and salutations of the payslip itself.
const FixedRegex& notEmployer()
{
    static const FixedRegex pattern(
        uR"((abrechnung|brutto|netto|bez[uü]ge|seite|blatt|personal|steuer|sozialvers|datum|monat|zeitraum|herrn?\b|frau\b|^an\b|vertraulich))",
        FixedRegex::caseInsensitive);
    return pattern;
}

// A label in front of the name, as in "Arbeitgeber: Bäckerei Sonnenkorn e.K.":
// one to three words and a colon.
const FixedRegex& leadingLabel()
{
    static const FixedRegex pattern(uR"(^[\p{L}][\p{L}.\-]*(?:\s+[\p{L}][\p{L}.\-]*){0,2}\s*:\s*)");
    return pattern;
}

// The piece without a leading label; a company name that merely holds a
// colon keeps it.
QStringView withoutLabel(QStringView piece)
{
    const std::optional<FixedRegex::Match> label = leadingLabel().firstMatch(piece);
    if (!label)
        return piece;
    const QStringView rest = trimHorizontal(piece.mid(label->end()));
    if (rest.isEmpty() || companyHint().search(piece.left(label->end())))
        return piece;
    return rest;
}

// A sentence ending and the next beginning, as in "… Obergeschoss. Die Miete":
// four small letters before the stop keep "Prof. Dr." and "Str." out.
const FixedRegex& sentenceBreak()
{
    static const FixedRegex pattern(uR"(\p{Ll}{4,}[.!?]\s+\p{Lu})");
    return pattern;
}

// A line of running text rather than a name or a heading: a sentence break,
// a trailing comma (a salutation, an address run on), or the many small
// words of a sentence. German names and headings are mostly capitalised, and
// a heading's few small words ("über die", "für den") stay below the mark;
// the small words of legal forms ("mbH", "e.V.") do not count.
bool readsLikeProse(QStringView text)
{
    if (text.endsWith(u',') || sentenceBreak().search(text))
        return true;
    int words = 0;
    int small = 0;
    for (const QStringView word : text.split(u' ', Qt::SkipEmptyParts)) {
        ++words;
        const auto first = std::find_if(word.begin(), word.end(), [](QChar c) { return c.isLetter(); });
        if (first != word.end() && first->isLower() && !companyHint().search(word))
            ++small;
    }
    return small >= 5 || (small >= 4 && words >= 9);
}

// Scanner specks and rules read as signs: a name has letters, more of them
// than other signs.
bool hasLetters(QStringView text)
{
    const qsizetype letters = letterCount(text);
    qsizetype others = 0;
    for (const QChar c : text)
        others += !c.isLetter() && !c.isSpace();
    return letters >= 3 && letters > others;
}

bool isCandidate(const TextLine& line)
{
    const QStringView trimmed = trimHorizontal(line.text);
    const qsizetype characters = characterCount(trimmed);
    return characters >= 3 && numberCount(trimmed) * 3 < characters && !notEmployer().search(trimmed)
        && hasLetters(PayslipExtractor::senderName(trimmed));
}

} // namespace

std::optional<QString> PayslipExtractor::employer(const QList<TextLine>& lines)
{
    // What heads the first page: its top, and above the first line of
    // running text only, so that no sentence or line of the body (nor a
    // label's number under it) is taken for the sender.
    double head = 0.22;
    for (const TextLine& line : lines) {
        if (line.page == 0 && line.y < head && readsLikeProse(trimHorizontal(line.text)))
            head = line.y;
    }
    QList<const TextLine*> candidates;
    for (const TextLine& line : lines) {
        if (line.page == 0 && line.y < head && isCandidate(line))
            candidates.append(&line);
    }
    if (candidates.isEmpty())
        return std::nullopt;
    for (const TextLine* line : candidates) {
        if (companyHint().search(line->text))
            return senderName(line->text);
    }
    const TextLine* top = candidates.front();
    for (const TextLine* line : candidates) {
        if (line->y < top->y)
            top = line;
    }
    return senderName(top->text);
}

QString PayslipExtractor::senderName(QStringView text)
{
    QList<QStringView> pieces;
    qsizetype start = 0;
    const auto cut = [&](qsizetype end) {
        // Each piece between separator characters splits again at " - ".
        for (const QStringView part : text.mid(start, end - start).split(u" - ")) {
            const QStringView trimmed = trimHorizontal(part);
            if (!trimmed.isEmpty())
                pieces.append(withoutLabel(trimmed));
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (QStringView(u"*·•|").contains(text.at(i))) {
            cut(i);
            start = i + 1;
        }
    }
    cut(text.size());

    for (const QStringView piece : pieces) {
        if (companyHint().search(piece))
            return piece.toString();
    }
    if (!pieces.isEmpty())
        return pieces.front().toString();
    return trimHorizontal(text).toString();
}

} // namespace kestrovalen
