/*
 * Turns a payslip document into a record of cents per field and derives totals from it. from()
 * copies the amounts, taxes() and social() add up their parts, and effectiveNet() and
 * isConsistent() build on those sums. An absent amount stays distinct from a recorded zero in
 * values, but counts as zero in a sum.
 */
#include "kit/model/PayslipSummary.h"

#include "kit/model/SaturatingMath_p.h"

namespace kestrovalen {

std::optional<PayslipSummary> PayslipSummary::from(const Document& document)
{
    if (document.kind != DocumentKind::payslip || !document.date)
        return std::nullopt;
    PayslipSummary summary;
    summary.id = document.id;
    summary.month = *document.date;
    summary.employer = document.issuer;
    for (const PayslipField field : PayslipField::allCases())
        summary.values[field] = document.money(field.rawValue());
    return summary;
}

qint64 PayslipSummary::taxes() const
{
    qint64 sum = 0;
    for (const PayslipField field : { PayslipField::incomeTax, PayslipField::solidarity, PayslipField::churchTax })
        sum = saturatingAdd(sum, values[field].value_or(0));
    return sum;
}

qint64 PayslipSummary::social() const
{
    qint64 sum = 0;
    for (const PayslipField field :
         { PayslipField::health, PayslipField::pension, PayslipField::unemployment, PayslipField::care })
        sum = saturatingAdd(sum, values[field].value_or(0));
    return sum;
}

std::optional<qint64> PayslipSummary::effectiveNet() const
{
    if (values[PayslipField::net])
        return values[PayslipField::net];
    // A recorded net wins even where it disagrees with the parts. Otherwise gross 300000 with
    // taxes 50000 and social 60000 gives 190000.
    if (const std::optional<qint64> gross = values[PayslipField::gross])
        return saturatingSubtract(saturatingSubtract(*gross, taxes()), social());
    return std::nullopt;
}

std::optional<bool> PayslipSummary::isConsistent() const
{
    const std::optional<qint64> gross = values[PayslipField::gross];
    const std::optional<qint64> net = values[PayslipField::net];
    if (!gross || !net)
        return std::nullopt;
    const qint64 deductions = saturatingAdd(taxes(), social());
    // With nothing deducted there is no calculation to check, so the answer is absent rather than
    // false.
    if (deductions <= 0)
        return std::nullopt;
    // Gross 300000, deductions 110000 and net 189996 leave 4, which is consistent; net 189994
    // leaves 6, which is not.
    const qint64 difference = saturatingSubtract(saturatingSubtract(*gross, deductions), *net);
    return difference > -6 && difference < 6;
}

} // namespace kestrovalen
