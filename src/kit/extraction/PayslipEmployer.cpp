#include "kit/extraction/PayslipExtractor.h"

#include "kit/core/FixedRegex.h"
#include "kit/extraction/TextReading.h"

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

bool isCandidate(const TextLine& line)
{
    const QStringView trimmed = trimHorizontal(line.text);
    const qsizetype characters = characterCount(trimmed);
    return characters >= 3 && numberCount(trimmed) * 3 < characters && !notEmployer().search(trimmed);
}

} // namespace

std::optional<QString> PayslipExtractor::employer(const QList<TextLine>& lines)
{
    QList<const TextLine*> candidates;
    for (const TextLine& line : lines) {
        if (line.page == 0 && line.y < 0.22 && isCandidate(line))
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
