/*
 * Tests the comparison of a yearly wage tax certificate with the payslips of that year. The
 * certificate supplies the year, the employer, the stated amounts and perhaps a period of
 * employment. Payslips are first reduced month by month, so replaced ones don't count twice, and
 * then summed per stated amount. The result also lists months without a payslip. Small tests fix
 * the helpers for employer names and periods before the large one runs everything together.
 */
#include "kit/model/TaxReconciliation.h"

#include "DocumentFixtures.h"
#include "support/TestUtil.h"

using namespace kestrovalen;
using test::berlinDate;
using test::makeCertificate;
using test::makePayslip;
using F = PayslipField;

TEST(TaxReconciliation, EmployerKeysAndSameEmployer)
{
    // Unlike the group key of the payslips, this key keeps single spaces between words, so names
    // can be compared word by word.
    EXPECT_EQ(TaxReconciliation::key(u"Müller & Co. GmbH"_qs), u"muller co gmbh"_qs);
    EXPECT_EQ(TaxReconciliation::key(u"  --ACME\tLogistics-- "_qs), u"acme logistics"_qs);
    EXPECT_EQ(TaxReconciliation::key(u"&&"_qs), QString());
    EXPECT_EQ(TaxReconciliation::key(std::nullopt), QString());
    // The names needn't be equal: an extra word in one of them is allowed. A shared "gmbh" alone
    // isn't enough, as the last case shows.
    EXPECT_TRUE(TaxReconciliation::sameEmployer(u"acme logistics gmbh", u"acme gmbh"));
    // Two empty keys are the same employer, while an empty key never equals a named one here.
    EXPECT_TRUE(TaxReconciliation::sameEmployer(u"", u""));
    EXPECT_FALSE(TaxReconciliation::sameEmployer(u"acme", u""));
    EXPECT_FALSE(TaxReconciliation::sameEmployer(u"acme gmbh", u"beta gmbh"));
}

TEST(TaxReconciliation, EmploymentPeriod)
{
    using P = std::optional<std::pair<int, int>>;
    const struct {
        const char16_t* text;
        // First and last month. The label must be present in any case, a year after a date is
        // optional, and a month of 13 or an end before the start gives no period.
        P period;
    } cases[] = {
        { u"Dauer des Dienstverhältnisses 01.03. - 31.12.", P({ 3, 12 }) },
        { u"DAUER DES DIENSTVERHÄLTNISSES\n01.03.2024 - 31.12.", P({ 3, 12 }) },
        { u"Dauer des Dienstverhältnisses vom 01.03.-30.09.", P({ 3, 9 }) },
        { u"Dauer des Dienstverhältnisses 01.10. - 31.03.", std::nullopt },
        { u"Dauer des Dienstverhältnisses 01.13. - 31.12.", std::nullopt },
        { u"Zeitraum 01.03. - 31.12.", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(TaxReconciliation::period(QStringView(c.text)), c.period) << QString::fromUtf16(c.text).toStdString();
}

TEST(TaxReconciliation, OnlyCertificatesWithAYear)
{
    // Has a year and an amount like a real certificate, so the form set next is the only reason to
    // refuse it.
    Document pension = makeCertificate(u"DRV"_qs, 2024, { { F::incomeTax, 1 } });
    test::setText(pension, Document::formKey, u"renteninformation"_qs);
    EXPECT_FALSE(TaxReconciliation::make(pension, {}));

    Document noYear = makeCertificate(u"ACME"_qs, 2024);
    noYear.fields.remove(u"year"_qs);
    EXPECT_FALSE(TaxReconciliation::make(noYear, {}));

    // The year is stored as a floating-point number and cut off, not rounded: 2024.9 gives 2024.
    Document fraction = makeCertificate(u"ACME"_qs, 2024.9);
    EXPECT_EQ(TaxReconciliation::make(fraction, {})->year, 2024);
    // Far beyond the range of an int. It has to be refused before the conversion, which would be
    // undefined in C++.
    Document absurd = makeCertificate(u"ACME"_qs, 1e300);
    EXPECT_FALSE(TaxReconciliation::make(absurd, {}));
}

TEST(TaxReconciliation, ComparesTheYearOfOneEmployer)
{
    // The numbers are chosen to match exactly for the gross and to be one euro apart for the tax.
    const Document certificate = makeCertificate(u"ACME Logistics GmbH"_qs, 2024,
                                                  { { F::taxableGross, 700000 }, { F::incomeTax, 100100 } },
                                                  u"Dauer des Dienstverhältnisses 01.03. - 31.12."_qs);
    QList<Document> documents { certificate };
    // January belongs to the year in Berlin although it was 2023 in UTC.
    documents.append(makePayslip(u"ACME GmbH"_qs, QDateTime(QDate(2023, 12, 31), QTime(23, 30), Qt::UTC),
                                 { { F::gross, 350000 }, { F::incomeTax, 50000 } }, 0));
    // March: replaced by a correction, and a bonus counted separately.
    documents.append(makePayslip(u"ACME GmbH"_qs, berlinDate(2024, 3, 28),
                                 { { F::gross, 999999 }, { F::incomeTax, 99999 } }, 1));
    documents.append(makePayslip(u"Acme GmbH"_qs, berlinDate(2024, 3, 30),
                                 { { F::gross, 360000 }, { F::taxableGross, 340000 }, { F::incomeTax, 50000 } }, 2,
                                 u"Korrektur"_qs));
    // Its taxable gross adds to the March total, but it has no income tax to add.
    Document bonus = makePayslip(u"ACME"_qs, berlinDate(2024, 3, 15), { { F::taxableGross, 10000 } }, 3);
    test::setText(bonus, Payslips::countingKey, u"separate"_qs);
    documents.append(bonus);
    // Other employers and years take no part.
    documents.append(makePayslip(u"Beta GmbH"_qs, berlinDate(2024, 4, 28), { { F::gross, 1 } }, 4));
    documents.append(makePayslip(std::nullopt, berlinDate(2024, 5, 28), { { F::gross, 1 } }, 5));
    documents.append(makePayslip(u"ACME GmbH"_qs, berlinDate(2025, 1, 28), { { F::gross, 1 } }, 6));

    const std::optional<TaxReconciliation> r = TaxReconciliation::make(certificate, documents);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->year, 2024);
    // January, the March correction and the bonus. The payslip the correction replaced isn't
    // counted.
    EXPECT_EQ(r->payslipCount, 3);
    ASSERT_EQ(r->rows.size(), 2);
    // January states no taxable gross, so its gross of 350000 is used instead: 350000 + 340000 +
    // 10000 = 700000.
    EXPECT_EQ(r->rows[0], (TaxReconciliation::Row { F::taxableGross, u"Bruttoarbeitslohn"_qs, 700000, 700000 }));
    // Income tax sums to 50000 + 50000 = 100000 against 100100 stated. A difference of 100 cents
    // is still a match.
    EXPECT_EQ(r->rows[1], (TaxReconciliation::Row { F::incomeTax, u"Lohnsteuer"_qs, 100100, 100000 }));
    EXPECT_TRUE(r->matches());
    // January and February lie before the period; the payslip of January still counted.
    EXPECT_EQ(r->missingMonths, (QList<int> { 4, 5, 6, 7, 8, 9, 10, 11, 12 }));

    // One euro and one cent is a mismatch.
    Document off = certificate;
    test::setMoney(off, u"incomeTax"_qs, 100101);
    EXPECT_FALSE(TaxReconciliation::make(off, documents)->matches());

    // No amounts stated: no rows, no match; without a period every empty month is missing.
    Document bare = makeCertificate(std::nullopt, 2024);
    const std::optional<TaxReconciliation> empty = TaxReconciliation::make(bare, documents);
    EXPECT_TRUE(empty->rows.isEmpty());
    // Without rows there is nothing that could disagree, yet this must not be reported as a match.
    EXPECT_FALSE(empty->matches());
    EXPECT_EQ(empty->payslipCount, 5);
    EXPECT_EQ(empty->missingMonths, (QList<int> { 2, 6, 7, 8, 9, 10, 11, 12 }));
}
