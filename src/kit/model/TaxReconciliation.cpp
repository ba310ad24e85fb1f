/*
 * Sets a year's tax certificate against that year's payslips from the same employer. make() checks
 * the certificate before building the monthly view and passes both to withMonthly(), which filters
 * the summaries, compares each stated amount with their sum and lists months without a payslip.
 * key() and sameEmployer() decide which employer names belong together, and period() reads the
 * months of employment that bound the missing ones.
 */
#include "kit/model/TaxReconciliation.h"

#include "kit/core/Calendar.h"
#include "kit/core/FixedRegex.h"
#include "kit/core/TextFolding.h"
#include "kit/model/SaturatingMath_p.h"
#include "kit/model/TaxYearNumber_p.h"
#include "kit/model/TextOrder_p.h"


namespace kestrovalen {

namespace {

struct Comparison {
    PayslipField field;
    const char16_t* title;
};

// The order here is the order of the result's rows. Titles differ from the field's own where
// needed: taxable gross appears as "Bruttoarbeitslohn".
constexpr Comparison comparisons[] = {
    { PayslipField::taxableGross, u"Bruttoarbeitslohn" },
    { PayslipField::incomeTax, u"Lohnsteuer" },
    { PayslipField::solidarity, u"Solidaritätszuschlag" },
    { PayslipField::churchTax, u"Kirchensteuer" },
    { PayslipField::pension, u"Rentenversicherung" },
    { PayslipField::health, u"Krankenversicherung" },
    { PayslipField::care, u"Pflegeversicherung" },
    { PayslipField::unemployment, u"Arbeitslosenversicherung" },
};

std::optional<qint64> payslipAmount(const PayslipSummary& summary, PayslipField field)
{
    // A payslip without a taxable gross contributes its total gross instead; other fields have no
    // substitute.
    if (field == PayslipField::taxableGross && !summary[PayslipField::taxableGross])
        return summary[PayslipField::gross];
    return summary[field];
}

// Returns in the first pass of the loop. The word is a view into the key, which must outlive it.
QStringView firstWord(QStringView key)
{
    for (const QStringView word : whitespaceSeparatedWords(key))
        return word;
    return {};
}

// A run of number characters read as a decimal integer; nothing for other
// numerals than ASCII digits or an overflow.
std::optional<qint64> asciiNumber(QStringView run)
{
    qint64 value = 0;
    for (const QChar c : run) {
        if (c < u'0' || c > u'9' || __builtin_mul_overflow(value, qint64(10), &value)
            || __builtin_add_overflow(value, qint64(c.unicode() - u'0'), &value))
            return std::nullopt;
    }
    return value;
}

} // namespace

qint64 TaxReconciliation::Row::difference() const
{
    // Positive when the certificate states more than the payslips add up to.
    return saturatingSubtract(certificate, payslips);
}

bool TaxReconciliation::Row::matches() const
{
    const qint64 d = difference();
    // In cents, so a difference of 100 still matches and 101 does not.
    return d >= -100 && d <= 100;
}

bool TaxReconciliation::matches() const
{
    // all_of() is true for an empty list, yet a certificate with nothing to compare must not count
    // as matching.
    if (rows.isEmpty())
        return false;
    return std::all_of(rows.cbegin(), rows.cend(), [](const Row& row) { return row.matches(); });
}

// Unlike Payslips::key(), this keeps the words apart, because sameEmployer() needs the first one:
// "Müller & Co. GmbH" becomes "muller co gmbh". A space is written only once another letter or
// digit follows, so runs of punctuation shrink to one space and none stands at either end.
QString TaxReconciliation::key(const std::optional<QString>& employer)
{
    const QString folded = foldCaseAndDiacritics(employer.value_or(QString()));
    QString out;
    out.reserve(folded.size());
    bool pendingSpace = false;
    for (const uint c : folded.toUcs4()) {
        if (!isLetterOrDigit(c)) {
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace)
            out += QLatin1Char(' ');
        pendingSpace = false;
        out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
    }
    return out;
}

// Equal first words are enough: "muller co gmbh" and "muller gmbh" count as one employer. Two
// empty keys are equal, but an empty key does not match a named one.
bool TaxReconciliation::sameEmployer(QStringView a, QStringView b)
{
    if (a == b)
        return true;
    const QStringView first = firstWord(a);
    const QStringView second = firstWord(b);
    return !first.isEmpty() && !second.isEmpty() && first == second;
}

std::optional<std::pair<int, int>> TaxReconciliation::period(QStringView text)
{
    // The expression has no umlaut in "dienstverhaltnisses" because it runs on normalizedLabel()
    // text.
    static const FixedRegex regex(
        uR"(dauer des dienstverhaltnisses.{0,20}?\d{1,2}\.(\d{1,2})\.(\d{2,4})?\s?-\s?\d{1,2}\.(\d{1,2})\.)");
    const QString label = normalizedLabel(text);
    const std::optional<FixedRegex::Match> match = regex.firstMatch(label);
    if (!match)
        return std::nullopt;
    const QStringView matched = match->captured(label, 0);

    // Reads the numbers from the whole match, as the year may be missing. "1.3.2024 - 31.10."
    // gives 1, 3, 2024, 31, 10 and without the year 1, 3, 31, 10; either way the second is the
    // start month, 3, and the last the end month, 10.
    QList<qint64> numbers;
    for (qsizetype i = 0; i < matched.size();) {
        if (!matched[i].isNumber()) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < matched.size() && matched[j].isNumber())
            ++j;
        if (const std::optional<qint64> n = asciiNumber(matched.mid(i, j - i)))
            numbers.append(*n);
        i = j;
    }
    if (numbers.size() < 4)
        return std::nullopt;
    const qint64 start = numbers[1];
    const qint64 end = numbers.last();
    // The months index an array of 13 in withMonthly(), so anything outside 1 to 12 is refused
    // here. The caller then assumes the whole year.
    if (start < 1 || start > 12 || end < 1 || end > 12 || end < start)
        return std::nullopt;
    return std::pair<int, int>(int(start), int(end));
}

std::optional<TaxReconciliation> TaxReconciliation::make(const Document& certificate, const QList<Document>& documents)
{
    if (certificate.form() != DocumentForm::taxCertificate || !taxYearOf(certificate))
        return std::nullopt;
    return withMonthly(certificate, Payslips::monthly(documents));
}

// Takes a finished monthly view, so one view can serve several certificates. It repeats the checks
// of make() because it can be called directly.
std::optional<TaxReconciliation> TaxReconciliation::withMonthly(const Document& certificate,
                                                                const Payslips::Monthly& monthly)
{
    if (certificate.form() != DocumentForm::taxCertificate)
        return std::nullopt;
    const std::optional<qint64> year = taxYearOf(certificate);
    if (!year)
        return std::nullopt;

    TaxReconciliation result;
    result.year = *year;
    const QString employer = key(certificate.issuer);
    QList<const PayslipSummary*> kept;
    for (const PayslipSummary& summary : monthly.summaries) {
        if (Calendar::year(summary.month) != *year)
            continue;
        // A certificate without a usable issuer is compared with the payslips of all employers.
        if (!employer.isEmpty() && !sameEmployer(employer, key(summary.employer)))
            continue;
        kept.append(&summary);
    }

    for (const Comparison& comparison : comparisons) {
        const std::optional<qint64> stated = certificate.money(comparison.field.rawValue());
        // An amount the certificate does not state gets no row and so has no say in matches().
        if (!stated)
            continue;
        qint64 sum = 0;
        for (const PayslipSummary* summary : kept)
            sum = saturatingAdd(sum, payslipAmount(*summary, comparison.field).value_or(0));
        result.rows.append({ comparison.field, QString::fromUtf16(comparison.title), *stated, sum });
    }

    // Thirteen entries let months 1 to 12 be used directly as the index.
    bool present[13] = {};
    for (const PayslipSummary* summary : kept)
        present[Calendar::month(summary->month)] = true;
    // With a period of March to October and payslips for March to September, only 10 is reported
    // missing. Without a readable period all twelve months are expected.
    const auto [first, last] = period(certificate.text).value_or(std::pair<int, int>(1, 12));
    for (int month = first; month <= last; ++month) {
        if (!present[month])
            result.missingMonths.append(month);
    }
    result.payslipCount = kept.size();
    return result;
}

} // namespace kestrovalen
