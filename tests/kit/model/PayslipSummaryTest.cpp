/*
 * Tests how a payslip document becomes a summary of amounts in cents, and what is computed from
 * that summary. Amounts are optional throughout, so the tests separate a missing amount from zero:
 * sums treat it as nothing to add, while the net and the consistency check need certain amounts to
 * be present. The field tests then cover the table behind the summary, including its order,
 * groups, raw values and the label patterns that tell similar payslip lines apart.
 */
#include "kit/core/FixedRegex.h"
#include "kit/core/TextFolding.h"
#include "kit/model/PayslipSummary.h"

#include "DocumentFixtures.h"
#include "support/TestUtil.h"

using namespace kestrovalen;

namespace {

// Builds a summary straight from amounts, without a document. Fields that aren't listed stay
// unset, which is not the same as zero.
PayslipSummary summaryWith(std::initializer_list<std::pair<PayslipField, qint64>> amounts)
{
    PayslipSummary s;
    for (const auto& [field, cents] : amounts)
        s.set(field, cents);
    return s;
}

} // namespace

TEST(PayslipSummary, ReadsOnlyDatedPayslipsAndTheirMoney)
{
    Document invoice = test::makeDocument(DocumentKind::invoice);
    invoice.date = test::berlinDate(2024, 3, 1);
    test::setMoney(invoice, u"gross"_qs, 1);
    EXPECT_FALSE(PayslipSummary::from(invoice));

    Document payslip = test::makeDocument(DocumentKind::payslip);
    // The kind is right here, but without a date there is no month to file the summary under.
    EXPECT_FALSE(PayslipSummary::from(payslip));

    payslip.date = test::berlinDate(2024, 3, 15);
    payslip.issuer = u"ACME GmbH"_qs;
    // Three entries that must not be recorded: gross is text and not money, "bonus" is no payslip
    // field, and "Net" differs from the raw value in case. Only "net" remains.
    test::setText(payslip, u"gross"_qs, u"300000"_qs);
    test::setMoney(payslip, u"net"_qs, 190000);
    test::setMoney(payslip, u"bonus"_qs, 5000);
    test::setMoney(payslip, u"Net"_qs, 1);
    const std::optional<PayslipSummary> s = PayslipSummary::from(payslip);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, payslip.id);
    // The month keeps the document's full date, here the 15th, and isn't moved to the first of the
    // month.
    EXPECT_EQ(s->month, *payslip.date);
    EXPECT_EQ(s->employer, payslip.issuer);
    EXPECT_FALSE((*s)[PayslipField::gross]);
    EXPECT_EQ((*s)[PayslipField::net], 190000);
    EXPECT_TRUE(s->replaces.isEmpty());
    // Counting the filled values shows that no stray entry landed in some other field, which the
    // single lookups above would miss.
    int recorded = 0;
    for (const auto& value : s->values)
        recorded += value.has_value();
    EXPECT_EQ(recorded, 1);
}

TEST(PayslipSummary, SumsAndEffectiveNet)
{
    EXPECT_EQ(summaryWith({ { PayslipField::incomeTax, 45000 } }).taxes(), 45000);
    EXPECT_EQ(summaryWith({ { PayslipField::incomeTax, 45000 } }).social(), 0);
    // Sums over no amounts give 0, not an absent value.
    EXPECT_EQ(summaryWith({}).taxes(), 0);

    // Taxes are 40000 + 4000 + 6000 = 50000 and social contributions 25000 + 28000 + 4000 + 3000 =
    // 60000. With no net stated, the effective net is 300000 - 50000 - 60000 = 190000.
    const PayslipSummary full = summaryWith({ { PayslipField::gross, 300000 }, { PayslipField::incomeTax, 40000 },
                                              { PayslipField::solidarity, 4000 }, { PayslipField::churchTax, 6000 },
                                              { PayslipField::health, 25000 }, { PayslipField::pension, 28000 },
                                              { PayslipField::unemployment, 4000 }, { PayslipField::care, 3000 } });
    EXPECT_EQ(full.taxes(), 50000);
    EXPECT_EQ(full.social(), 60000);
    EXPECT_EQ(full.effectiveNet(), 190000);

    PayslipSummary withNet = full;
    // A stated net wins over the computed one, however far apart they are.
    withNet.set(PayslipField::net, 123);
    EXPECT_EQ(withNet.effectiveNet(), 123);
    // Without gross there is nothing to subtract from, so the result is absent and not negative.
    EXPECT_FALSE(summaryWith({ { PayslipField::incomeTax, 1 } }).effectiveNet());
}

TEST(PayslipSummary, ConsistencyToleratesFiveCents)
{
    // The computed net is 300000 - 50000 - 60000 = 190000. The limit is inclusive on both sides: 5
    // cents off passes, 6 cents off fails.
    const PayslipSummary base = summaryWith(
        { { PayslipField::gross, 300000 }, { PayslipField::incomeTax, 50000 }, { PayslipField::pension, 60000 } });
    const struct {
        qint64 net;
        bool consistent;
    } cases[] = { { 190000, true }, { 190005, true }, { 189995, true }, { 190006, false }, { 189994, false } };
    for (const auto& c : cases) {
        PayslipSummary s = base;
        s.set(PayslipField::net, c.net);
        EXPECT_EQ(s.isConsistent(), c.consistent) << c.net;
    }
    // No net is stated, so there is nothing to compare. The effective net must not stand in for
    // it, or the check would compare a value with itself.
    EXPECT_FALSE(base.isConsistent());
    // Gross equals net, yet without a single deduction the summary doesn't count as consistent.
    EXPECT_FALSE(summaryWith({ { PayslipField::gross, 1000 }, { PayslipField::net, 1000 } }).isConsistent());
    EXPECT_FALSE(summaryWith({}).isConsistent());
}

TEST(PayslipField, TablesAndRawValues)
{
    const QList<PayslipField>& all = PayslipField::allCases();
    ASSERT_EQ(all.size(), 11);
    // The positions are pinned as well as the size, so inserting or reordering fields shows up
    // here.
    EXPECT_EQ(all[9], PayslipField::net);
    EXPECT_EQ(all[10], PayslipField::payout);
    EXPECT_EQ(PayslipField(PayslipField::payout).group(), PayslipField::Group::result);
    EXPECT_EQ(PayslipField(PayslipField::payout).shortTitle(), u"Auszahlung"_qs);
    EXPECT_EQ(PayslipField::fromRawValue(u"gross"), PayslipField::gross);
    EXPECT_FALSE(PayslipField::fromRawValue(u"Gross"));
    for (const PayslipField field : all)
        EXPECT_EQ(PayslipField::fromRawValue(field.rawValue()), field);
    // Members come in a fixed order, because list equality compares position by position.
    EXPECT_EQ(PayslipField::Group(PayslipField::Group::social).members(),
              (QList<PayslipField> { PayslipField::health, PayslipField::pension, PayslipField::unemployment,
                                     PayslipField::care }));
    EXPECT_EQ(PayslipField::Group(PayslipField::Group::income).title(), u"Bezüge"_qs);
    EXPECT_FALSE(PayslipField::Group::fromRawValue(u"Income"));
}

TEST(PayslipField, LabelPatternsFindTheirLabels)
{
    // Lines as the payslip reader sees them: normalised, matched ignoring case.
    const struct {
        const char16_t* line;
        PayslipField field;
        // The same line may be tried against several fields. "Lohnsteuer-Brutto" has to be found
        // for taxableGross and refused for incomeTax; otherwise a tax base would be read as the
        // tax itself.
        bool found;
    } cases[] = {
        { u"Lohnsteuer", PayslipField::incomeTax, true },
        { u"LSt", PayslipField::incomeTax, true },
        { u"Lohnsteuer Brutto", PayslipField::incomeTax, false },
        { u"Lohnsteuer-Brutto", PayslipField::incomeTax, false },
        { u"LSt-Brutto", PayslipField::incomeTax, false },
        { u"LSt Brutto", PayslipField::incomeTax, false },
        { u"Lohnsteuer-Brutto", PayslipField::taxableGross, true },
        { u"LSt-Brutto", PayslipField::taxableGross, true },
        { u"Lohnsteuer-Klasse", PayslipField::incomeTax, false },
        { u"Gesamt-Brutto", PayslipField::gross, true },
        { u"KV-Beitrag", PayslipField::health, true },
        { u"KV-Nr.", PayslipField::health, false },
        { u"Überweisung", PayslipField::payout, true },
    };
    for (const auto& c : cases) {
        // The patterns are written for normalised text, so the raw line must go through
        // normalizedLabel first.
        const QString line = normalizedLabel(QStringView(c.line));
        bool found = false;
        // One matching pattern is enough for a field.
        for (const QString& pattern : PayslipField(c.field).patterns())
            found = found || FixedRegex(pattern, FixedRegex::caseInsensitive).search(line);
        EXPECT_EQ(found, c.found) << line.toStdString() << " / " << PayslipField(c.field).rawValue().toStdString();
    }
}
