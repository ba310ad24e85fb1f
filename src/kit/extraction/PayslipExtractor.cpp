/*
 * Turns the positioned text lines of a recognised payslip into one amount per field, plus period
 * and employer. Lines inside year-to-date blocks are set aside first, and the rest is grouped into
 * rows. In these rows each label is paired with an amount to its right or, failing that, below it,
 * and every hit is kept as a scored alternative. The best hit per field becomes its value, and
 * three passes then correct the choice: amounts claimed twice, a gross and net that do not
 * balance, and one truncated deduction. They run in that order because each builds on the values
 * the previous one left.
 */
#include "kit/extraction/PayslipExtractor.h"

#include "kit/extraction/Money.h"
#include "kit/extraction/Period.h"
#include "kit/core/FixedRegex.h"
#include "kit/core/TextFolding.h"
#include "kit/extraction/TextReading.h"

#include <algorithm>
#include <cmath>

namespace kestrovalen {

namespace {

// --- the fields, in declaration order, and their label patterns ---

const QList<PayslipField>& allFields() { return PayslipField::allCases(); }
QString rawValue(PayslipField field) { return field.rawValue(); }

// What is taken off between gross and net. Balance checks, sign handling and the completion of
// truncated amounts all use this one list, so a field added here takes part in all of them.
const QList<PayslipField>& deductionFields()
{
    static const QList<PayslipField> fields{PayslipField::incomeTax, PayslipField::solidarity,
                                            PayslipField::churchTax, PayslipField::health,
                                            PayslipField::pension,   PayslipField::unemployment,
                                            PayslipField::care};
    return fields;
}

// The label patterns of every field, compiled once.
struct FieldPatterns {
    QList<std::shared_ptr<const FixedRegex>> compiled;
};

// The table is built on the first call and lives as long as the program, so the returned reference
// stays valid. The lookup is dereferenced unchecked and relies on allCases() holding every field
// that is asked for.
const FieldPatterns& patternsOf(PayslipField field)
{
    static const QMap<PayslipField, FieldPatterns> table = [] {
        QMap<PayslipField, FieldPatterns> result;
        for (const PayslipField f : allFields()) {
            FieldPatterns entry;
            // The order of the patterns is kept because labels() ranks them by position, the first
            // one highest.
            for (const auto& pattern : f.patterns())
                entry.compiled.append(std::make_shared<const FixedRegex>(pattern, FixedRegex::caseInsensitive));
            result.insert(f, entry);
        }
        return result;
    }();
    return *table.constFind(field);
}

// Matched against the normalised label text, hence the three spellings of the umlaut in "beträge".
// "ytd" needs word boundaries so that it is not found inside a longer word.
const FixedRegex& cumulativeHeading()
{
    static const FixedRegex pattern(
        uR"(verdienstbescheinigung|jahres(werte|summen?|betr(a|ä|ae)ge)|kumuliert|aufgelaufen|seit jahresbeginn|lfd\.? ?jahr|year[- ]to[- ]date|\bytd\b)",
        FixedRegex::caseInsensitive);
    return pattern;
}

// Anchored at the start of the line: "Bankverbindung" ends a block, "Ihre Bank" does not.
const FixedRegex& sectionEnd()
{
    static const FixedRegex pattern(uR"(^(bank|konto|iban|auszahlung))", FixedRegex::caseInsensitive);
    return pattern;
}

// An amount whose end was misread: digits with a comma and at most one decimal, or three to six
// bare digits, followed by one to four signs that are not digits, as in "568,4x" or "568x".
const FixedRegex& partialAmount()
{
    static const FixedRegex pattern(uR"(^(\d{1,3}(?:\.\d{3})*,\d?|\d{3,6})[^\d\s.,]{1,4}$)");
    return pattern;
}

const FixedRegex& wordPattern()
{
    static const FixedRegex pattern(uR"(\S+)");
    return pattern;
}

// --- geometry ---

double centre(const TextLine& line) { return line.y + line.height / 2; }

// Page position of a UTF-16 offset of the line's text.
double pageX(const TextLine& line, double offset)
{
    // Treats all characters as equally wide. In a line of 20 characters that starts at 0.10 and is
    // 0.40 wide, offset 15 lies at 0.10 + 0.40 · 15 / 20 = 0.40. The lower bound of 1 avoids a
    // division by zero for empty text.
    return line.x + line.width * offset / double(std::max<qsizetype>(line.text.size(), 1));
}

struct Word {
    QString text;
    qsizetype location = 0;
    qsizetype length = 0;
    // Middle of the word as a fraction of the text's length, not a page position: "12" in "Netto
    // 12" gives (6 + 1) / 8 = 0.875. Callers scale it by the line's width.
    double mid = 0;
};

QList<Word> words(const QString& text)
{
    QList<Word> result;
    const double length = double(std::max<qsizetype>(text.size(), 1));
    for (const FixedRegex::Match& match : wordPattern().allMatches(text)) {
        const qsizetype size = match.end() - match.start();
        result.append(Word{text.mid(match.start(), size), match.start(), size,
                           (double(match.start()) + double(size) / 2) / length});
    }
    return result;
}

// Left edge, right edge and middle of a word in page coordinates, used to decide which column an
// amount below belongs to.
struct HeadingWord {
    double lo = 0;
    double hi = 0;
    double mid = 0;
};

QList<HeadingWord> headingWords(const QList<TextLine>& row)
{
    QList<HeadingWord> result;
    for (const TextLine& line : row) {
        for (const Word& word : words(line.text)) {
            // Numbers, single letters and stray signs do not head a column.
            if (letterCount(word.text) < 2)
                continue;
            result.append(HeadingWord{pageX(line, double(word.location)),
                                      pageX(line, double(word.location + word.length)),
                                      line.x + line.width * word.mid});
        }
    }
    return result;
}

struct AmountValue {
    qint64 cents = 0;
    double x = 0;
    // Set when the amount was read from a bare cell without a comma. Such a reading is less
    // certain and scores lower in belowLabel().
    bool commaless = false;
};

// Collects the regular amounts first, then tries the remaining words as amounts without a comma.
// The x of each is the middle of the amount, so that it can be compared with the middle of a
// label.
QList<AmountValue> values(const TextLine& line)
{
    QList<AmountValue> result;
    const QList<Money::Match> matches = Money::matches(line.text);
    for (const Money::Match& match : matches) {
        const double length = double(match.range.end - match.range.start);
        result.append(AmountValue{match.cents, pageX(line, double(match.range.start) + length / 2), false});
    }
    for (const Word& word : words(line.text)) {
        // A word that shares even one character with a regular amount is skipped, otherwise the
        // same digits could be counted twice. Both ranges exclude their end, so ranges that merely
        // touch do not overlap.
        const bool overlaps = std::any_of(matches.begin(), matches.end(), [&](const Money::Match& match) {
            return std::max(match.range.start, word.location)
                < std::min(match.range.end, word.location + word.length);
        });
        if (overlaps)
            continue;
        if (const std::optional<qint64> cents = Money::commalessCell(word.text))
            result.append(AmountValue{*cents, line.x + line.width * word.mid, true});
    }
    return result;
}

struct PartialAmount {
    QString digits;
    double x = 0;
};

// Words that can be read as complete amounts are left out, so a partial reading never competes
// with a full one.
QList<PartialAmount> partials(const TextLine& line)
{
    QList<PartialAmount> result;
    for (const Word& word : words(line.text)) {
        if (!Money::matches(word.text).isEmpty() || Money::commalessCell(word.text))
            continue;
        if (!partialAmount().search(word.text))
            continue;
        QString digits;
        for (const char32_t c : word.text.toUcs4()) {
            if (QChar::isNumber(c))
                digits.append(QString::fromUcs4(&c, 1));
        }
        // Fewer than three digits would fit too many amounts: "12,x" is dropped, "568,4x" is kept
        // as "5684". The separators go because the digits are later compared with an amount in
        // cents.
        if (digits.size() >= 3)
            result.append(PartialAmount{digits, line.x + line.width * word.mid});
    }
    return result;
}

// --- labels and candidates ---

struct Label {
    PayslipField field;
    QString text;
    double minX = 0;
    double maxX = 0;
    // Higher is better. It becomes the base of the candidate's score, to which the place of the
    // amount adds or subtracts.
    double priority = 0;
    bool learned = false;
};

// A truncated amount together with the line and label it came from, so that a completed value can
// still name its source.
struct PartialReading {
    QString digits;
    TextLine line;
    QString label;
};
using PartialReadings = QMap<PayslipField, PartialReading>;

// Finds every place in the line that may name the field, first by labels taught by the user's
// corrections in `learned`, then by the built-in patterns. One line can yield several labels, and
// each is searched for an amount of its own.
QList<Label> labels(PayslipField field, const TextLine& line, const PayslipExtractor::Learned& learned)
{
    QList<Label> result;
    const QString norm = normalizedLabel(line.text);
    const double d = double(std::max<qsizetype>(norm.size(), 1));
    // Offsets refer to the normalised text, whose length may differ from the original, so they are
    // scaled by the normalised length to stay within the line.
    const auto edges = [&](qsizetype location, qsizetype length) {
        return std::pair{line.x + line.width * double(location) / d,
                         line.x + line.width * double(location + length) / d};
    };

    for (const QString& taught : learned.value(field)) {
        const QString needle = normalizedLabel(taught);
        // An empty needle would be found at offset 0 of every line.
        if (needle.isEmpty())
            continue;
        const qsizetype at = norm.indexOf(needle);
        if (at < 0)
            continue;
        const auto [minX, maxX] = edges(at, needle.size());
        result.append(Label{field, taught, minX, maxX, 10, true});
    }

    const QList<std::shared_ptr<const FixedRegex>>& patterns = patternsOf(field).compiled;
    const qsizetype n = patterns.size();
    for (qsizetype index = 0; index < n; ++index) {
        for (const FixedRegex::Match& match : patterns.at(index)->allMatches(norm)) {
            const auto [minX, maxX] = edges(match.start(), match.end() - match.start());
            // A label at the start of its line is more likely the row's own.
            const double priority = double(n - index) + (match.start() < 4 ? 1 : 0);
            result.append(Label{field, norm.mid(match.start(), match.end() - match.start()), minX, maxX,
                                priority, false});
        }
    }
    return result;
}

// Takes the rightmost amount in the row, because the columns before it may hold rates or bases.
// Only regular amounts count here; cells without a comma are considered in belowLabel() alone.
std::optional<PayslipExtractor::Candidate> besideLabel(const Label& label, const QList<TextLine>& row)
{
    std::optional<PayslipExtractor::Candidate> best;
    double bestX = 0;
    for (const TextLine& line : row) {
        for (const Money::Match& match : Money::matches(line.text)) {
            const double x = line.x + line.width * match.position;
            // The small allowance accepts an amount that starts right at the label's estimated
            // edge.
            if (x <= label.maxX - 0.005)
                continue;
            if (!best || x > bestX) {
                bestX = x;
                // The bonus of 2 places an amount beside a label above one below it, where the
                // bonus is 1 less the distance.
                best = PayslipExtractor::Candidate{match.cents, label.text, line, label.priority + 2, label.learned};
            }
        }
    }
    return best;
}

// Looks for the label's amount in the three rows below it; a truncated
// amount found there is kept as the field's partial reading.
std::optional<PayslipExtractor::Candidate> belowLabel(PayslipField field, const Label& label, const TextLine& own,
                                                      const QList<QList<TextLine>>& rows, qsizetype rowIndex,
                                                      PartialReadings& readings)
{
    const double w = label.maxX - label.minX;
    // Half the label's width, but at least 0.04, plus a margin: a label 0.10 wide accepts amounts
    // up to 0.08 from its middle, one 0.04 wide up to 0.07.
    const double window = std::max(0.04, w / 2) + 0.03;
    const double c = (label.minX + label.maxX) / 2;
    const QList<HeadingWord> heading = headingWords(rows.at(rowIndex));

    // A value under a neighbouring column's heading is not this label's.
    const auto fits = [&](double x) {
        if (std::abs(x - c) > window)
            return false;
        if (heading.isEmpty())
            return true;
        const HeadingWord* nearest = &heading.front();
        for (const HeadingWord& h : heading) {
            if (std::abs(h.mid - x) < std::abs(nearest->mid - x))
                nearest = &h;
        }
        const double overlap = std::min(nearest->hi, label.maxX) - std::max(nearest->lo, label.minX);
        // The heading word nearest to the amount must share more than 30 percent of the narrower
        // width with the label. This also holds when the label is one of several words in its
        // line.
        return overlap > 0.3 * std::min(nearest->hi - nearest->lo, w);
    };

    const qsizetype last = std::min(rowIndex + 3, rows.size() - 1);
    for (qsizetype r = rowIndex + 1; r <= last; ++r) {
        for (const TextLine& line : rows.at(r)) {
            // Rows run on across pages, so the page is checked as well as the distance; an amount
            // on the next page is not below this label.
            if (line.page != own.page || line.y - own.y >= 0.12)
                continue;
            const QList<AmountValue> found = values(line);
            const AmountValue* nearest = nullptr;
            for (const AmountValue& value : found) {
                if (fits(value.x) && (!nearest || std::abs(value.x - c) < std::abs(nearest->x - c)))
                    nearest = &value;
            }
            if (nearest) {
                // Each 0.01 of distance costs 0.05. With priority 3 an amount 0.02 below scores 3
                // + 1 - 0.1 = 3.9, or 2.4 without a comma, while one beside the label would score
                // 5.
                double score = label.priority + 1 - 5 * (line.y - own.y);
                if (nearest->commaless)
                    score -= 1.5;
                return PayslipExtractor::Candidate{nearest->cents, label.text, line, score, label.learned};
            }
            const QList<PartialAmount> cut = partials(line);
            const auto partial = std::find_if(cut.begin(), cut.end(), [&](const PartialAmount& p) { return fits(p.x); });
            if (partial != cut.end()) {
                // The first truncated amount of a field is kept. The search ends here either way,
                // so that an amount further down, which belongs to another row, does not take its
                // place.
                if (!readings.contains(field))
                    readings.insert(field, PartialReading{partial->digits, line, label.text});
                return std::nullopt;
            }
            // Text in the label's column instead of an amount ends the column.
            if (found.isEmpty() && line.x < label.maxX && line.x + line.width > label.minX
                && letterCount(line.text) >= 3)
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// Tries the label's own row before the rows below it. The result is in reading order and unsorted,
// and one amount may appear several times when several labels lead to it.
QList<PayslipExtractor::Candidate> candidates(PayslipField field, const QList<QList<TextLine>>& rows,
                                              PartialReadings& readings, const PayslipExtractor::Learned& learned)
{
    // Payslips print what is taken off as "568,45-" or "-568,45" as often as
    // plainly; a deduction is the amount taken off, whichever way it is signed.
    const bool deduction = deductionFields().contains(field);
    QList<PayslipExtractor::Candidate> result;
    for (qsizetype r = 0; r < rows.size(); ++r) {
        for (const TextLine& line : rows.at(r)) {
            for (const Label& label : labels(field, line, learned)) {
                std::optional<PayslipExtractor::Candidate> found = besideLabel(label, rows.at(r));
                if (!found)
                    found = belowLabel(field, label, line, rows, r, readings);
                if (!found)
                    continue;
                if (deduction)
                    found->cents = std::abs(found->cents); // never the 64-bit minimum: amounts are read unsigned
                result.append(*found);
            }
        }
    }
    return result;
}

// Whether amounts stand left of a year-to-date heading's column within its
// block: the year's totals then run beside the month's values, row by row.
bool besideMonthColumn(const TextLine& heading, double limit, const QList<TextLine>& lines)
{
    // The line must end left of the heading, and its middle must lie between the heading's top and
    // the limit. One such amount is enough.
    return std::any_of(lines.begin(), lines.end(), [&](const TextLine& k) {
        return k.page == heading.page && k.x + k.width < heading.x - 0.02 && centre(k) > heading.y
            && centre(k) < limit && !Money::matches(k.text).isEmpty();
    });
}

// Where a year-to-date column beside the month's column ends: the block's
// fixed depth is a floor, and the column goes on as long as its lines follow
// each other without a gap wider than a blank row or two, up to the section
// end. Long tables would otherwise hand their last rows (net pay, payout)
// the year's totals.
template <typename InColumn>
double columnEnd(const TextLine& heading, double limit, double sectionStop, const QList<TextLine>& lines,
                 const InColumn& inColumn)
{
    constexpr double maxGap = 0.045;
    QList<double> tops;
    for (const TextLine& k : lines) {
        if (inColumn(k) && k.y > heading.y + 0.003 && k.y < sectionStop)
            tops.append(k.y);
    }
    std::sort(tops.begin(), tops.end());
    double last = heading.y;
    for (const double top : tops) {
        // Gaps above the limit are ignored. With a limit of 0.52 and lines at 0.50, 0.53, 0.56 and
        // 0.62, the column goes on to 0.56 and stops there, since the next gap of 0.06 is wider
        // than 0.045.
        if (top >= limit && top - last > maxGap)
            break;
        last = std::max(last, top);
    }
    // The caller compares with "less than", so the end is moved to the next larger number to keep
    // the last line inside.
    return std::max(limit, std::min(std::nextafter(last, INFINITY), sectionStop));
}

// The lines inside year-to-date blocks, whose running totals are never the
// month's values.
QList<TextLine> cumulativeRegion(const QList<TextLine>& lines)
{
    QList<TextLine> area;
    for (const TextLine& heading : lines) {
        // Longer lines are taken for running text that mentions yearly totals, not for a heading.
        if (characterCount(heading.text) > 39 || !cumulativeHeading().search(normalizedLabel(heading.text)))
            continue;
        // The column reaches to the next line at the heading's height, or to the page's edge when
        // nothing stands to its right.
        double right = 1.0;
        for (const TextLine& k : lines) {
            if (k.page == heading.page && std::abs(centre(k) - centre(heading)) < 0.008
                && k.x > heading.x + heading.width + 0.01)
                right = std::min(right, k.x);
        }
        const auto inColumn = [&](const TextLine& k) {
            return k.page == heading.page && heading.x - 0.02 <= k.x && k.x < right;
        };
        double sectionStop = INFINITY;
        for (const TextLine& k : lines) {
            if (inColumn(k) && k.y > heading.y && sectionEnd().search(normalizedLabel(k.text)))
                sectionStop = std::min(sectionStop, k.y);
        }
        // The depth is capped even when no section end follows, so that a heading high on the page
        // does not swallow everything below it.
        double limit = std::min(heading.y + 0.22, sectionStop);
        if (besideMonthColumn(heading, limit, lines))
            limit = columnEnd(heading, limit, sectionStop, lines, inColumn);
        for (const TextLine& k : lines) {
            // The heading itself stays out of the area through the offset of 0.003. Blocks can
            // overlap, so a line already collected is not added again.
            if (inColumn(k) && heading.y + 0.003 < k.y && k.y < limit && !area.contains(k))
                area.append(k);
        }
    }
    return area;
}

// --- reconciling the first choices ---

using Values = QMap<PayslipField, PayslipExtractor::Candidate>;
using Alternatives = QMap<PayslipField, QList<PayslipExtractor::Candidate>>;

// Equal amounts on different lines are separate readings and no conflict; gross and net may well
// be the same sum printed twice.
bool sameReading(const PayslipExtractor::Candidate& a, const PayslipExtractor::Candidate& b)
{
    return a.cents == b.cents && a.line == b.line;
}

// One amount claimed by two fields stays with the better label; the other
// field falls back to its next different alternative.
void resolveConflicts(Values& values, const Alternatives& alternatives)
{
    // A fallback can collide with a third field, so the pairs are checked again until nothing
    // changes. The limit of three passes guarantees an end, even if fields keep displacing each
    // other.
    for (int pass = 0; pass < 3; ++pass) {
        bool changed = false;
        for (const PayslipField a : allFields()) {
            for (const PayslipField b : allFields()) {
                // The order of the raw names makes each pair come up once and keeps a field from
                // being compared with itself. Both values are looked up anew because an earlier
                // pair may have removed one.
                if (!(rawValue(a) < rawValue(b)) || !values.contains(a) || !values.contains(b))
                    continue;
                if (!sameReading(values.value(a), values.value(b)))
                    continue;
                // On equal scores the field whose raw name sorts later gives way.
                const PayslipField loser = values.value(a).score < values.value(b).score ? a : b;
                const PayslipExtractor::Candidate current = values.value(loser);
                const QList<PayslipExtractor::Candidate> options = alternatives.value(loser);
                const auto next = std::find_if(options.begin(), options.end(),
                                               [&](const auto& option) { return !sameReading(option, current); });
                if (next != options.end())
                    values.insert(loser, *next);
                else
                    values.remove(loser);
                changed = true;
            }
        }
        if (!changed)
            return;
    }
}

// Sums in 128 bits: recognised amounts can be as large as 64 bits hold.
__int128 deductionSum(const Values& values)
{
    __int128 sum = 0;
    for (const PayslipField field : deductionFields()) {
        if (values.contains(field))
            sum += values.value(field).cents;
    }
    return sum;
}

// Allows five cents of rounding either way: 3000.00 less 1000.00 less 1999.96 leaves 4 cents and
// balances, with 1999.94 it leaves 6 and does not.
bool balances(__int128 gross, __int128 deductions, __int128 net)
{
    const __int128 rest = gross - deductions - net;
    return rest >= -5 && rest <= 5;
}

// Keeps the deductions fixed and looks for a gross and net that fit them. This can also bring back
// a gross or net that resolveConflicts() removed. If no pair balances, the values stay as they
// are.
void repairConsistency(Values& values, const Alternatives& alternatives)
{
    const __int128 s = deductionSum(values);
    if (s <= 0)
        return;
    if (values.contains(PayslipField::gross) && values.contains(PayslipField::net)
        && balances(values.value(PayslipField::gross).cents, s, values.value(PayslipField::net).cents))
        return;
    // The alternatives are sorted by score, so the six best of each give at most 36 pairs. The
    // first pair that balances wins, which favours a good gross over a good net.
    const QList<PayslipExtractor::Candidate> grosses = alternatives.value(PayslipField::gross).mid(0, 6);
    const QList<PayslipExtractor::Candidate> nets = alternatives.value(PayslipField::net).mid(0, 6);
    for (const PayslipExtractor::Candidate& g : grosses) {
        for (const PayslipExtractor::Candidate& n : nets) {
            if (balances(g.cents, s, n.cents)) {
                values.insert(PayslipField::gross, g);
                values.insert(PayslipField::net, n);
                return;
            }
        }
    }
}

// A deduction read with its last digits cut off is completed when the other
// values leave exactly the amount that its digits begin.
void completeFromPartials(Values& values, const PartialReadings& readings)
{
    if (!values.contains(PayslipField::gross) || !values.contains(PayslipField::net))
        return;
    QList<PayslipField> missing;
    for (const PayslipField field : deductionFields()) {
        if (!values.contains(field) && readings.contains(field))
            missing.append(field);
    }
    // With two deductions missing, the remainder could not be divided between them.
    if (missing.size() != 1)
        return;
    const __int128 gross = values.value(PayslipField::gross).cents;
    // Gross 3000.00, net 2000.00 and other deductions of 431.55 leave 568.45, that is 56845 cents.
    // A partial reading "5684" begins that number and is completed; "5690" would not be.
    const __int128 rest = gross - values.value(PayslipField::net).cents - deductionSum(values);
    // A remainder between zero and gross also fits into 64 bits, so the conversions below lose
    // nothing.
    if (rest <= 0 || rest >= gross)
        return;
    const PartialReading& reading = readings[missing.front()];
    if (!QString::number(qint64(rest)).startsWith(reading.digits))
        return;
    values.insert(missing.front(), PayslipExtractor::Candidate{qint64(rest), reading.label, reading.line, 0, false});
}

} // namespace

PayslipExtractor::PayslipExtractor(Learned learned)
    : m_learned(std::move(learned))
{
}

// Groups lines into rows from top to bottom, page by page, and orders each row from left to right.
// The employer search relies on the same grouping.
QList<QList<TextLine>> PayslipExtractor::rows(const QList<TextLine>& lines)
{
    QList<TextLine> sorted = lines;
    std::stable_sort(sorted.begin(), sorted.end(), [](const TextLine& a, const TextLine& b) {
        if (a.page != b.page)
            return a.page < b.page;
        return centre(a) < centre(b);
    });
    QList<QList<TextLine>> result;
    for (const TextLine& line : sorted) {
        if (!result.isEmpty()) {
            QList<TextLine>& row = result.last();
            const TextLine& first = row.front();
            // Lines belong together when their middles differ by less than 0.6 of the smaller
            // height; the floor of 0.004 keeps very flat lines from being split. The comparison is
            // with the row's leftmost line so far, as the row is sorted again after each addition.
            double tolerance = 0.6 * std::min(line.height, first.height);
            if (tolerance <= 0.004)
                tolerance = 0.004;
            if (first.page == line.page && std::abs(centre(line) - centre(first)) < tolerance) {
                row.append(line);
                std::stable_sort(row.begin(), row.end(), [](const TextLine& a, const TextLine& b) { return a.x < b.x; });
                continue;
            }
        }
        result.append(QList<TextLine>{line});
    }
    return result;
}

PayslipExtractor::Result PayslipExtractor::extract(const QList<TextLine>& lines) const
{
    const QList<TextLine> area = cumulativeRegion(lines);
    QList<QList<TextLine>> monthRows;
    for (QList<TextLine> row : rows(lines)) {
        // Yearly amounts must be gone before labels are matched: standing to the right of the
        // month's column, they would be the rightmost amount in the row and win in besideLabel().
        row.removeIf([&](const TextLine& line) { return area.contains(line); });
        if (!row.isEmpty())
            monthRows.append(row);
    }

    Result result;
    PartialReadings readings;
    for (const PayslipField field : allFields()) {
        QList<Candidate> found = candidates(field, monthRows, readings, m_learned);
        // The later passes expect the best alternative first. A stable sort leaves equal scores in
        // reading order, so the upper one on the page is chosen.
        std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        result.alternatives.insert(field, found);
        if (!found.isEmpty())
            result.values.insert(field, found.front());
    }
    resolveConflicts(result.values, result.alternatives);
    repairConsistency(result.values, result.alternatives);
    completeFromPartials(result.values, readings);
    // Period and employer are read from all lines, including those in year-to-date blocks.
    result.period = Period::find(lines);
    result.employer = employer(lines);
    return result;
}

// Keeps the text of the line the amount stood on as its evidence, and marks values found through a
// taught label as learned.
QMap<QString, Field> PayslipExtractor::Result::fields() const
{
    QMap<QString, Field> result;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const Candidate& chosen = it.value();
        result.insert(rawValue(it.key()), Field{FieldValue::money(chosen.cents),
                                               chosen.learned ? FieldSource::learned : FieldSource::extracted,
                                               chosen.line.text});
    }
    return result;
}

QMap<PayslipField, qint64> PayslipExtractor::Result::summaryValues() const
{
    QMap<PayslipField, qint64> result;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        result.insert(it.key(), it.value().cents);
    return result;
}

// What is left of gross after deductions and net, in cents; positive when part of the gross is
// unaccounted for. None when gross or net is missing or no deduction was read, since the balance
// would then say nothing about the reading.
std::optional<qint64> PayslipExtractor::Result::discrepancy() const
{
    if (!values.contains(PayslipField::gross) || !values.contains(PayslipField::net))
        return std::nullopt;
    const __int128 s = deductionSum(values);
    if (s <= 0)
        return std::nullopt;
    const __int128 rest = __int128(values.value(PayslipField::gross).cents) - s - values.value(PayslipField::net).cents;
    // Beyond 64 bits the balance cannot be formed from real amounts.
    if (rest < std::numeric_limits<qint64>::min() || rest > std::numeric_limits<qint64>::max())
        return std::nullopt;
    return qint64(rest);
}

// Uses the same five cents as balances(). A result whose discrepancy cannot be formed counts as
// not consistent.
bool PayslipExtractor::Result::isConsistent() const
{
    const std::optional<qint64> rest = discrepancy();
    return rest && *rest > -6 && *rest < 6;
}

} // namespace kestrovalen
