#include "kit/extraction/PayslipExtractor.h"

#include "kit/core/FixedRegex.h"
#include "kit/extraction/TextReading.h"

#include <algorithm>
#include <cmath>

namespace kestrovalen {

namespace {

const FixedRegex& companyHint()
{
    static const FixedRegex pattern(
        uR"(\b(gmbh|ag|kg|ohg|se|ug|e\.?\s?v\.?|mbh|co\.?|holding|group|gruppe|werke?|bank|versicherung|stadt|land|universit(a|ä|ae)t|klinik)\b)",
        FixedRegex::caseInsensitive);
    return pattern;
}

// Headings, page markers and salutations of the payslip itself.
const FixedRegex& notEmployer()
{
    static const FixedRegex pattern(
        uR"((abrechnung|brutto|netto|bez(u|ü|ue)ge|seite|blatt|personal|steuer|sozialvers|datum|monat|zeitraum|herrn?\b|frau\b|^an\b|vertraulich))",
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

// A label naming who issues the paper, as in "Arbeitgeber:", "Absender:",
// "Firma:" or a policy's "Versicherer:", optionally with a note in brackets.
const FixedRegex& senderLabel()
{
    static const FixedRegex pattern(
        uR"(^(arbeitgeber(in)?|absender(in)?|firma|unternehmen|betrieb|dienstgeber(in)?|aussteller(in)?|versicherer|(name|anschrift) des (arbeitgebers|betriebs|unternehmens|versicherers))(\s*\([^)]*\))?\s*:\s*)",
        FixedRegex::caseInsensitive);
    return pattern;
}

// A name after a sender label: the paper's own words, so the letterhead's
// heading words do not rule it out, but a number or a sentence is no name.
bool isLabelledName(QStringView text)
{
    const qsizetype characters = characterCount(text);
    return characters >= 3 && numberCount(text) * 3 < characters && !readsLikeProse(text)
        && hasLetters(PayslipExtractor::senderName(text));
}

// The name a sender label on the first page gives: on the label's own line,
// else the next line beside it, else the line right under it. It is evidence
// wherever it stands, so no guess from the layout goes before it.
std::optional<QString> labelledSender(const QList<TextLine>& lines)
{
    const QList<QList<TextLine>> rows = PayslipExtractor::rows(lines);
    for (qsizetype r = 0; r < rows.size() && rows.at(r).front().page == 0; ++r) {
        const QList<TextLine>& row = rows.at(r);
        for (qsizetype i = 0; i < row.size(); ++i) {
            const TextLine& labelLine = row.at(i);
            const QStringView text = trimHorizontal(labelLine.text);
            const std::optional<FixedRegex::Match> label = senderLabel().firstMatch(text);
            if (!label)
                continue;
            std::optional<QStringView> value;
            if (label->end() < text.size())
                value = text.mid(label->end());
            else if (i + 1 < row.size())
                value = trimHorizontal(row.at(i + 1).text);
            else if (r + 1 < rows.size()) {
                for (const TextLine& below : rows.at(r + 1)) {
                    if (below.page == 0 && std::abs(below.x - labelLine.x) < 0.03
                        && below.y - labelLine.y < 3 * std::max(labelLine.height, 0.01))
                        value = trimHorizontal(below.text);
                }
            }
            if (value && isLabelledName(*value))
                return PayslipExtractor::senderName(*value);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> PayslipExtractor::employer(const QList<TextLine>& lines)
{
    if (std::optional<QString> labelled = labelledSender(lines))
        return labelled;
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
