/*
 * Tests how payslips of one month and employer are reduced to a single summary. Each document gets
 * a group key, the newest of a group wins, and the result records the replaced ids both in the
 * winning summary and in a lookup from old to new. Wording that marks a correction outranks the
 * creation time, and payslips marked as counting separately stay out of the grouping. The last
 * test covers the month's payout, which has to be worked out from the winner and the payslips it
 * replaced.
 */
#include "kit/model/Payslips.h"

#include "DocumentFixtures.h"
#include "support/TestUtil.h"

using namespace kestrovalen;
using test::berlinDate;
using test::makePayslip;
using F = PayslipField;

namespace {

// Keeps the order of the summaries, so comparisons with its result check the sorting too.
QList<QUuid> idsOf(const Payslips::Monthly& m)
{
    QList<QUuid> ids;
    for (const PayslipSummary& s : m.summaries)
        ids.append(s.id);
    return ids;
}

} // namespace

TEST(Payslips, GroupKeyUsesBerlinMonthAndFoldedIssuer)
{
    // Case, diacritics, spaces and punctuation drop out of the issuer, so both spellings give one
    // key. The month isn't padded: March is "2024-3".
    EXPECT_EQ(Payslips::key(makePayslip(u"Müller & Co. GmbH"_qs, berlinDate(2024, 3, 15))), u"2024-3|mullercogmbh"_qs);
    EXPECT_EQ(Payslips::key(makePayslip(u"MÜLLER & CO GMBH"_qs, berlinDate(2024, 3, 15))), u"2024-3|mullercogmbh"_qs);
    // 23:30 UTC on 31 January is already 00:30 on 1 February in Berlin, hence month 2. A missing
    // issuer leaves the part after the bar empty.
    EXPECT_EQ(Payslips::key(makePayslip(std::nullopt, QDateTime(QDate(2024, 1, 31), QTime(23, 30), Qt::UTC))),
              u"2024-2|"_qs);
    Document undated = makePayslip(u"ACME"_qs, berlinDate(2024, 1, 1));
    undated.date.reset();
    // A document without a date still gets a key, with zeros for year and month.
    EXPECT_EQ(Payslips::key(undated), u"0-0|acme"_qs);
}

TEST(Payslips, CorrectionWording)
{
    for (const char16_t* text : { u"Korrekturabrechnung", u"RÜCKRECHNUNG für März", u"Rueckrechnung",
                                  u"bereits ausgezahlt", u"bisher gezahlt", u"Bereits überwiesen", u"Neuberechnung" })
        EXPECT_TRUE(Payslips::looksLikeCorrection(QStringView(text))) << QString::fromUtf16(text).toStdString();
    // "bereits" alone isn't enough; it counts together with a word for paid or transferred, as in
    // the list above.
    for (const char16_t* text : { u"", u"Abrechnung März", u"Auszahlung 1.234,56", u"bereits" })
        EXPECT_FALSE(Payslips::looksLikeCorrection(QStringView(text))) << QString::fromUtf16(text).toStdString();
}

TEST(Payslips, NewestOfAMonthReplacesTheOthers)
{
    // The last argument sets the order of creation, so second is newer than first. The issuers are
    // spelled differently but fold to the same key.
    const Document first = makePayslip(u"ACME GmbH"_qs, berlinDate(2024, 3, 28), { { F::gross, 300000 } }, 0);
    const Document second = makePayslip(u"Acme-GmbH"_qs, berlinDate(2024, 3, 29), { { F::gross, 310000 } }, 1);
    // Passed newest first, so that the result can't come from the input order.
    const Payslips::Monthly m = Payslips::monthly({ second, first });
    ASSERT_EQ(m.summaries.size(), 1);
    EXPECT_EQ(m.summaries[0].id, second.id);
    EXPECT_EQ(m.summaries[0].replaces, QList<QUuid> { first.id });
    // The map leads from the replaced id to the id that took its place.
    EXPECT_EQ(m.replacedBy, (QHash<QUuid, QUuid> { { first.id, second.id } }));

    // A correction is newer although it was created first.
    Document correction = first;
    correction.text = u"Korrekturabrechnung März"_qs;
    const Payslips::Monthly corrected = Payslips::monthly({ correction, second });
    EXPECT_EQ(idsOf(corrected), QList<QUuid> { correction.id });
    EXPECT_EQ(corrected.summaries[0].replaces, QList<QUuid> { second.id });

    // Two corrections: the later-created one.
    Document laterCorrection = second;
    // Now both are corrections, so the wording no longer decides and creation time does.
    laterCorrection.text = u"Berichtigung"_qs;
    EXPECT_EQ(idsOf(Payslips::monthly({ laterCorrection, correction })), QList<QUuid> { laterCorrection.id });

    // Equal creation times: the id text that sorts last is the newest.
    Document a = first;
    Document b = second;
    // With equal times the order needs a last criterion, or the winner would depend on the input
    // order.
    b.createdAt = a.createdAt;
    a.id = QUuid::fromString(u"00000000-0000-4000-8000-00000000000a"_qs);
    b.id = QUuid::fromString(u"00000000-0000-4000-8000-00000000000b"_qs);
    EXPECT_EQ(idsOf(Payslips::monthly({ b, a })), QList<QUuid> { b.id });
    EXPECT_TRUE(Payslips::isOlder(a, b));
    EXPECT_FALSE(Payslips::isOlder(b, a));
}

TEST(Payslips, SeparateCountingEmployersAndNoise)
{
    const Document regular = makePayslip(u"ACME GmbH"_qs, berlinDate(2024, 3, 28), {}, 0);
    Document bonus = makePayslip(u"ACME GmbH"_qs, berlinDate(2024, 3, 15), {}, 1);
    // The marker keeps the bonus out of the ACME group for March, so it neither replaces the
    // regular payslip nor is replaced by it.
    test::setText(bonus, Payslips::countingKey, u"separate"_qs);
    const Document other = makePayslip(u"Beta AG"_qs, berlinDate(2024, 3, 28), {}, 2);
    const Document anonymous = makePayslip(std::nullopt, berlinDate(2024, 3, 28), {}, 3);
    // An issuer of punctuation alone folds to nothing, so this one shares a group with the payslip
    // that has no issuer and, being created later, replaces it.
    const Document punctuation = makePayslip(u"&&"_qs, berlinDate(2024, 3, 28), {}, 4);
    Document undated = makePayslip(u"ACME GmbH"_qs, berlinDate(2024, 3, 1), {}, 5);
    undated.date.reset();
    Document invoice = test::makeDocument(DocumentKind::invoice);
    invoice.date = berlinDate(2024, 3, 28);

    Document notQuiteSeparate = makePayslip(u"ACME GmbH"_qs, berlinDate(2024, 4, 1), {}, 6);
    // The marker is matched with case; the capital S makes this an ordinary payslip.
    test::setText(notQuiteSeparate, Payslips::countingKey, u"Separate"_qs);
    EXPECT_TRUE(bonus.countsSeparately());
    EXPECT_FALSE(notQuiteSeparate.countsSeparately());

    // Seven documents go in and four summaries come out: the undated payslip and the invoice are
    // left out, and anonymous is replaced.
    const Payslips::Monthly m = Payslips::monthly({ regular, bonus, other, anonymous, punctuation, undated, invoice });
    // Bonus first (15th), then the 28th: no employer, ACME, Beta.
    EXPECT_EQ(idsOf(m), (QList<QUuid> { bonus.id, punctuation.id, regular.id, other.id }));
    EXPECT_EQ(m.summaries[1].replaces, QList<QUuid> { anonymous.id });
    EXPECT_EQ(m.replacedBy.size(), 1);
    EXPECT_FALSE(m.replacedBy.contains(bonus.id));

    EXPECT_EQ(Payslips::monthly({}), Payslips::Monthly {});
}

TEST(Payslips, MonthPayoutAfterCorrections)
{
    auto summary = [](std::optional<qint64> payout, std::optional<qint64> net) {
        PayslipSummary s;
        s.set(F::payout, payout);
        s.set(F::net, net);
        return s;
    };
    const struct {
        // A newest payout below half its net is taken as a top-up and added to the older ones:
        // 99999 + 195000 = 294999. At exactly half, 100000 of 200000, it stands alone.
        PayslipSummary newest;
        // The order matters. If the newest has a net but no payout, the last older entry decides,
        // even when it has none. If the newest has no net, the payouts present are added up: 1000
        // + 2000 + 3000 = 6000.
        QList<PayslipSummary> older;
        std::optional<qint64> payout;
    } cases[] = {
        { summary(5000, 200000), { summary(195000, 195000) }, 200000 },
        { summary(150000, 200000), { summary(195000, 195000) }, 150000 },
        { summary(100000, 200000), { summary(195000, 195000) }, 100000 },
        { summary(99999, 200000), { summary(195000, 195000) }, 294999 },
        { summary(std::nullopt, 200000), { summary(180000, {}), summary(181000, {}) }, 181000 },
        { summary(std::nullopt, 200000), { summary(180000, {}), summary(std::nullopt, {}) }, std::nullopt },
        { summary(std::nullopt, 200000), {}, std::nullopt },
        { summary(1000, std::nullopt), { summary(2000, {}), summary(std::nullopt, {}), summary(3000, {}) }, 6000 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Payslips::payout(c.newest, c.older), c.payout);

    // In the view the newest summary carries the month's payout.
    const Document paid = makePayslip(u"ACME"_qs, berlinDate(2024, 5, 28), { { F::net, 195000 }, { F::payout, 195000 } }, 0);
    const Document topUp = makePayslip(u"ACME"_qs, berlinDate(2024, 5, 30),
                                       { { F::net, 200000 }, { F::payout, 5000 } }, 1, u"Rückrechnung"_qs);
    const Payslips::Monthly m = Payslips::monthly({ paid, topUp });
    ASSERT_EQ(m.summaries.size(), 1);
    // 5000 is under half of the net of 200000, so the earlier payout is added: 5000 + 195000.
    EXPECT_EQ(m.summaries[0][F::payout], 200000);
}
