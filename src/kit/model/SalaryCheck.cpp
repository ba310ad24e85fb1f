/*
 * Compares the salary agreed in an employer's contracts with the gross of its latest payslip.
 * make() collects the contracts' salaries as dated steps, picks the one that applies now and then
 * looks for the last matching summary from Payslips::monthly(); below() judges the outcome.
 * Employers are matched with TaxReconciliation's key() and sameEmployer().
 */
#include "kit/model/SalaryCheck.h"

#include "kit/core/Calendar.h"
#include "kit/model/Payslips.h"
#include "kit/model/SaturatingMath_p.h"
#include "kit/model/TaxReconciliation.h"

#include <algorithm>

namespace kestrovalen {

std::optional<SalaryCheck> SalaryCheck::make(const Document& contract, const QList<Document>& documents,
                                             const QDateTime& now)
{
    if (contract.form() != DocumentForm::employmentContract)
        return std::nullopt;
    const QString employer = TaxReconciliation::key(contract.issuer);
    const FieldValue contractForm = FieldValue::text(DocumentForm(DocumentForm::employmentContract).rawValue());

    SalaryCheck check;
    // The contract passed in gets no special treatment: its salary becomes a step if it is itself
    // among the documents.
    for (const Document& candidate : documents) {
        const auto form = candidate.fields.constFind(Document::formKey);
        if (form == candidate.fields.cend() || form->value != contractForm)
            continue;
        if (!TaxReconciliation::sameEmployer(employer, TaxReconciliation::key(candidate.issuer)))
            continue;
        const std::optional<qint64> salary = candidate.money(QStringLiteral("salary"));
        if (!salary)
            continue;
        std::optional<QDateTime> date = candidate.dateField(QStringLiteral("startDate"));
        if (!date)
            date = candidate.date;
        if (!date)
            continue;
        check.history.append({ *date, *salary, candidate.id });
    }
    // Stable, so of two steps with the same date the one listed later comes last and is the one
    // the backward search meets first.
    std::stable_sort(check.history.begin(), check.history.end(),
                     [](const Step& a, const Step& b) { return a.date < b.date; });
    if (check.history.isEmpty())
        return std::nullopt;

    // Searches back for the latest step that has begun. With steps from January 2023 and January
    // 2025 and now in March 2024, the 2023 step applies. If all lie in the future, the earliest is
    // used.
    const Step* applicable = &check.history.first();
    for (auto it = check.history.crbegin(); it != check.history.crend(); ++it) {
        if (it->date <= now) {
            applicable = &*it;
            break;
        }
    }
    check.agreed = applicable->salary;

    // A payslip dated up to one month before the step still counts; without a computed limit, no
    // payslip is too early.
    const std::optional<QDateTime> from = Calendar::adding(Calendar::Component::month, -1, applicable->date);
    const Payslips::Monthly monthly = Payslips::monthly(documents);
    const PayslipSummary* latest = nullptr;
    for (const PayslipSummary& summary : monthly.summaries) {
        if (!TaxReconciliation::sameEmployer(employer, TaxReconciliation::key(summary.employer)))
            continue;
        if (from && summary.month < *from)
            continue;
        // No break here: summaries ascend by date, so the last match is the latest.
        latest = &summary;
    }
    if (latest) {
        // latest points into the local monthly view, so its values are copied out before that view
        // goes away.
        check.latestMonth = latest->month;
        check.latestGross = (*latest)[PayslipField::gross];
    }
    return check;
}

bool SalaryCheck::below() const
{
    // With 300000 agreed, a gross of 299900 passes and 299899 is below. A missing gross is not
    // below.
    return latestGross && saturatingAdd(*latestGross, 100) < agreed;
}

} // namespace kestrovalen
