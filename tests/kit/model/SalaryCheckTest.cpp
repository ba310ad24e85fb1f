/*
 * Tests the comparison of an agreed salary with the latest payslip of the same employer. Starting
 * from one contract, the check gathers the employment contracts of that employer into a history of
 * dated steps and picks the step that applies at a given time. It then looks for the newest
 * payslip that may be measured against that step. Time is passed in wherever the outcome depends
 * on it, so the results don't change with the day of the run.
 */
#include "kit/model/SalaryCheck.h"

#include "DocumentFixtures.h"
#include "support/TestUtil.h"

using namespace kestrovalen;
using test::berlinDate;
using F = PayslipField;

namespace {

// Builds an employment contract, leaving out each part that isn't given. The start date is a field
// while the date belongs to the document itself, so tests can supply either one alone.
Document contract(const std::optional<QString>& issuer, std::optional<QDateTime> start, std::optional<qint64> salary,
                  std::optional<QDateTime> date = std::nullopt)
{
    Document d = test::makeDocument(DocumentKind::contract, u"Arbeitsvertrag"_qs);
    d.issuer = issuer;
    d.date = date;
    test::setText(d, Document::formKey, u"arbeitsvertrag"_qs);
    if (start)
        test::setDate(d, u"startDate"_qs, *start);
    if (salary)
        test::setMoney(d, u"salary"_qs, *salary);
    return d;
}

} // namespace

TEST(SalaryCheck, OnlyEmploymentContractsWithASalary)
{
    Document identity = contract(u"ACME"_qs, berlinDate(2022, 1, 1), 400000);
    test::setText(identity, Document::formKey, u"ausweis"_qs);
    EXPECT_FALSE(SalaryCheck::make(identity, { identity }));
    Document unmarked = contract(u"ACME"_qs, berlinDate(2022, 1, 1), 400000);
    // With the form gone, the kind and the salary alone don't make it an employment contract.
    unmarked.fields.remove(Document::formKey);
    EXPECT_FALSE(SalaryCheck::make(unmarked, { unmarked }));
    const Document noSalary = contract(u"ACME"_qs, berlinDate(2022, 1, 1), std::nullopt);
    EXPECT_FALSE(SalaryCheck::make(noSalary, { noSalary }));
    // Neither a start date nor a date: no step.
    const Document undated = contract(u"ACME"_qs, std::nullopt, 400000);
    EXPECT_FALSE(SalaryCheck::make(undated, { undated }));
}

TEST(SalaryCheck, HistoryAgreedAndLatestPayslip)
{
    const QDateTime now = berlinDate(2024, 6, 15);
    // This contract has no start date, so its step falls back to the document's date.
    const Document initial = contract(u"ACME Logistics GmbH"_qs, std::nullopt, 400000, berlinDate(2022, 1, 1));
    const Document raise = contract(u"acme gmbh"_qs, berlinDate(2024, 4, 1), 420000);
    // Starts after now, so it belongs in the history but must not set the agreed salary yet.
    const Document future = contract(u"ACME"_qs, berlinDate(2024, 7, 1), 450000);
    const Document otherEmployer = contract(u"Beta AG"_qs, berlinDate(2024, 5, 1), 999999);
    const Document atMonthBefore = test::makePayslip(u"Acme"_qs, berlinDate(2024, 3, 1), { { F::gross, 1 } });
    const Document dayBefore = test::makePayslip(u"Acme"_qs, berlinDate(2024, 2, 29), { { F::gross, 2 } });
    const Document may = test::makePayslip(u"ÄCME"_qs, berlinDate(2024, 5, 28), { { F::gross, 419899 } });
    // Newer than the May payslip but from another employer; picking it would give June as the
    // latest month.
    const Document beta = test::makePayslip(u"Beta AG"_qs, berlinDate(2024, 6, 28), { { F::gross, 1 } });

    // Deliberately out of date order, so the history below shows that steps are sorted.
    QList<Document> documents { future, raise, initial, otherEmployer, dayBefore, may, beta };
    std::optional<SalaryCheck> check = SalaryCheck::make(initial, documents, now);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->history, (QList<SalaryCheck::Step> { { berlinDate(2022, 1, 1), 400000, initial.id },
                                                          { berlinDate(2024, 4, 1), 420000, raise.id },
                                                          { berlinDate(2024, 7, 1), 450000, future.id } }));
    // On 15 June 2024 the step of 1 April is the last one that has begun.
    EXPECT_EQ(check->agreed, 420000);
    EXPECT_EQ(check->latestMonth, berlinDate(2024, 5, 28));
    EXPECT_EQ(check->latestGross, 419899);
    // 419899 is 101 cents under the agreed 420000. The next case is exactly 100 cents under and
    // still passes, so the tolerance is one euro, inclusive.
    EXPECT_TRUE(check->below());

    // Index 5 is the May payslip; it has to follow if the list above is reordered.
    documents[5] = test::makePayslip(u"ÄCME"_qs, berlinDate(2024, 5, 28), { { F::gross, 419900 } });
    EXPECT_FALSE(SalaryCheck::make(initial, documents, now)->below());

    // Only the payslip exactly one month before the step counts; lacking gross is not below.
    check = SalaryCheck::make(initial, { raise, dayBefore, atMonthBefore }, berlinDate(2024, 4, 2));
    EXPECT_EQ(check->latestMonth, berlinDate(2024, 3, 1));
    check = SalaryCheck::make(initial, { raise, dayBefore }, berlinDate(2024, 4, 2));
    EXPECT_FALSE(check->latestMonth);
    const Document noGross = test::makePayslip(u"Acme"_qs, berlinDate(2024, 5, 28));
    check = SalaryCheck::make(initial, { raise, noGross }, now);
    // A payslip without gross is still the latest one. It isn't skipped in favour of an older
    // payslip that has an amount.
    EXPECT_EQ(check->latestMonth, berlinDate(2024, 5, 28));
    EXPECT_FALSE(check->latestGross);
    EXPECT_FALSE(check->below());

    // Only future steps: the earliest applies. Equal dates keep document order.
    check = SalaryCheck::make(initial, { future, raise }, berlinDate(2020, 1, 1));
    EXPECT_EQ(check->agreed, 420000);
    const Document twin = contract(u"ACME"_qs, berlinDate(2024, 4, 1), 430000);
    check = SalaryCheck::make(initial, { twin, raise }, now);
    // The starting contract isn't in the list passed in, so its step of 2022 is absent and the
    // twin comes first. The history is built from the list alone.
    EXPECT_EQ(check->history[0].document, twin.id);
    // Of two steps with the same date, the one later in the list applies.
    EXPECT_EQ(check->agreed, 420000);
}

TEST(SalaryCheck, ContractWithoutIssuerMatchesOnlyNamelessEmployers)
{
    const Document nameless = contract(std::nullopt, berlinDate(2024, 1, 1), 300000);
    // An issuer of dashes alone counts as no name, so this contract joins the history.
    const Document punctuation = contract(u"--"_qs, berlinDate(2024, 2, 1), 310000);
    const Document named = contract(u"ACME"_qs, berlinDate(2024, 3, 1), 999999);
    const Document payslip = test::makePayslip(u"ACME"_qs, berlinDate(2024, 3, 28), { { F::gross, 1 } });
    const std::optional<SalaryCheck> check
        = SalaryCheck::make(nameless, { nameless, punctuation, named, payslip }, berlinDate(2024, 6, 1));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->history.size(), 2);
    EXPECT_EQ(check->agreed, 310000);
    // The ACME payslip is recent enough but has a named employer, so a contract without one must
    // not claim it.
    EXPECT_FALSE(check->latestMonth);
}
