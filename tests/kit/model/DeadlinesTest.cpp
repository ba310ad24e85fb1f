/*
 * Checks which deadlines are derived from a document's form and fields, and on which day each
 * falls. One test calls the notice period calculation directly; the others build documents, pass
 * them with a fixed current time to Deadlines::all and compare the sorted result. The current time
 * is always handed in, so the expected dates don't depend on the day of the run. Dates come from
 * berlinDate at noon, and whole values are compared, so the hour must survive the arithmetic too.
 */
#include "kit/model/Deadlines.h"
#include "kit/core/UuidText.h"

#include "DocumentFixtures.h"
#include "support/TestUtil.h"

using namespace kestrovalen;
using test::berlinDate;

namespace {

// The title "Police 42" is what a cancellation deadline shows when the document has no issuer. An
// issuer that is present but empty is a different case from std::nullopt.
Document withForm(const char* form, std::optional<QString> issuer = std::nullopt)
{
    Document d = test::makeDocument(DocumentKind::other, u"Police 42"_qs);
    d.issuer = issuer;
    test::setText(d, Document::formKey, QString::fromLatin1(form));
    return d;
}

} // namespace

TEST(Deadlines, CancelByReadsCountAndUnit)
{
    // The notice period is taken off the renewal and then one more day, since notice must be given
    // before the period starts: 3 months back from 1 January 2026 is 1 October, so 30 September
    // 2025. Six weeks lead to 20 November and thus the 19th. A negative count moves forward: -1
    // month gives 1 February, so 31 January 2026. The last row is the smallest 64-bit number,
    // whose negation doesn't fit; it must give no date rather than overflow.
    const QDateTime renewal = berlinDate(2026, 1, 1);
    const struct {
        const char16_t* notice;
        std::optional<QDateTime> date;
    } cases[] = {
        { u"3 Monate", berlinDate(2025, 9, 30) },
        { u"drei Monate", berlinDate(2025, 9, 30) },
        { u"DREI  Monate zum Jahresende", berlinDate(2025, 9, 30) },
        { u"6 Wochen", berlinDate(2025, 11, 19) },
        { u"14 Tage", berlinDate(2025, 12, 17) },
        { u"1 Jahr", berlinDate(2024, 12, 31) },
        { u"2 Jahre", berlinDate(2023, 12, 31) },
        { u"einen Monat", berlinDate(2025, 11, 30) },
        { u"zwölf Monate", berlinDate(2024, 12, 31) },
        { u"+1 Monat", berlinDate(2025, 11, 30) },
        { u"-1 Monat", berlinDate(2026, 1, 31) },
        { u"Monate", std::nullopt },
        { u"3\tMonate", std::nullopt },
        { u"sieben Tage", std::nullopt },
        { u"seven days", std::nullopt },
        { u"99999999999999999999 Tage", std::nullopt },
        { u"-9223372036854775808 Tage", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Deadlines::cancelBy(renewal, QStringView(c.notice)), c.date) << QString::fromUtf16(c.notice).toStdString();
}

TEST(Deadlines, RulesByForm)
{
    const QDateTime now = berlinDate(2025, 6, 1);
    Document contract = withForm("arbeitsvertrag", u"ACME"_qs);
    test::setDate(contract, u"endDate"_qs, berlinDate(2025, 12, 31));
    test::setDate(contract, u"startDate"_qs, berlinDate(2025, 1, 31));
    // The fraction is dropped, not rounded: 31 January plus 6 months is 31 July, and the last day
    // of probation is the day before, 30 July.
    test::setNumber(contract, u"probationMonths"_qs, 6.9);

    Document passport = withForm("ausweis");
    test::setDate(passport, u"expires"_qs, berlinDate(2025, 8, 1));
    // Copies keep the passport's id and expiry date, so the three differ only in documentType, and
    // their order in the result comes from their order in the input.
    Document blankType = passport;
    test::setText(blankType, u"documentType"_qs, QString());
    Document namedType = passport;
    test::setText(namedType, u"documentType"_qs, u"Reisepass"_qs);

    Document policy = withForm("versicherung");
    test::setDate(policy, u"renewal"_qs, berlinDate(2020, 3, 1));
    test::setText(policy, u"noticePeriod"_qs, u"3 Monate"_qs);

    // This and the next two documents must yield nothing: a form with no deadline rule, a form
    // name in the wrong case, and a form stored as a number instead of text.
    Document certificate = withForm("lohnsteuerbescheinigung");
    Document wrongForm = withForm("Ausweis");
    test::setDate(wrongForm, u"expires"_qs, berlinDate(2025, 8, 1));
    Document numberForm = passport;
    test::setNumber(numberForm, Document::formKey, 1);

    const QList<Deadline> all = Deadlines::all({ contract, passport, blankType, namedType, policy, certificate,
                                                 wrongForm, numberForm },
                                               now);
    // Six from eight documents: the contract gives two, the three passports and the policy one
    // each. They are ordered by date, so the contract's two end up first and last.
    ASSERT_EQ(all.size(), 6);
    // Policy: renewal rolled to 1 March 2026, so 30 November 2025.
    EXPECT_EQ(all[0], (Deadline { Deadline::Kind::probationEnd, berlinDate(2025, 7, 30), contract.id, u"Probezeit bei ACME endet"_qs, 14 }));
    EXPECT_EQ(all[1], (Deadline { Deadline::Kind::expires, berlinDate(2025, 8, 1), passport.id, u"Ausweis läuft ab"_qs, 90 }));
    // An empty documentType is used as it is, which leaves the leading blank; "Ausweis" stands in
    // only when the field is absent.
    EXPECT_EQ(all[2].title, u" läuft ab"_qs);
    EXPECT_EQ(all[3].title, u"Reisepass läuft ab"_qs);
    EXPECT_EQ(all[4], (Deadline { Deadline::Kind::cancelBy, berlinDate(2025, 11, 30), policy.id, u"Letzter Tag zum Kündigen: Police 42"_qs, 30 }));
    EXPECT_EQ(all[5], (Deadline { Deadline::Kind::contractEnd, berlinDate(2025, 12, 31), contract.id, u"Befristung bei ACME endet"_qs, 90 }));
    EXPECT_EQ(all[5].id(), upperUuid(contract.id) + u"-contractEnd"_qs);
    // Leaving out the three documents without deadlines must change nothing, neither the entries
    // nor their order.
    EXPECT_EQ(Deadlines::all({ contract, passport, blankType, namedType, policy }, now), all.mid(0, 6));
}

TEST(Deadlines, ProbationCutOffAndOrder)
{
    const QDateTime now = berlinDate(2024, 2, 1);
    Document contract = withForm("arbeitsvertrag", QString());
    // 2024 is a leap year: 31 January plus one month is pinned to 29 February, and the day before
    // is the 28th, the same day as endDate.
    test::setDate(contract, u"startDate"_qs, berlinDate(2024, 1, 31));
    test::setNumber(contract, u"probationMonths"_qs, 1);
    test::setDate(contract, u"endDate"_qs, berlinDate(2024, 2, 28));
    QList<Deadline> found = Deadlines::all({ contract }, now);
    // Same day: contract end before probation end; an empty issuer still gives the suffix.
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].kind, Deadline::Kind::contractEnd);
    EXPECT_EQ(found[0].title, u"Befristung bei  endet"_qs);
    EXPECT_EQ(found[1].date, berlinDate(2024, 2, 28));

    // Zero or fewer months mean no probation, so only the contract end remains.
    for (const double months : { 0.0, -1.0 }) {
        test::setNumber(contract, u"probationMonths"_qs, months);
        EXPECT_EQ(Deadlines::all({ contract }, now).size(), 1);
    }
    // Half a month passes the test for a positive number and is only then cut to zero months, so
    // the deadline is the day before the start. It lies before the contract end and comes first.
    test::setNumber(contract, u"probationMonths"_qs, 0.5);
    EXPECT_EQ(Deadlines::all({ contract }, now)[0].date, berlinDate(2024, 1, 30));

    // Exactly at the cut-off stays; a moment earlier is gone.
    Document id = withForm("ausweis");
    const QDateTime cutoff = Calendar::adding(Calendar::Component::day, -30, now).value();
    test::setDate(id, u"expires"_qs, cutoff);
    EXPECT_EQ(Deadlines::all({ id }, now).size(), 1);
    test::setDate(id, u"expires"_qs, cutoff.addMSecs(-1));
    EXPECT_TRUE(Deadlines::all({ id }, now).isEmpty());

    // Equal dates from different documents keep document order.
    Document a = withForm("ausweis");
    Document b = withForm("ausweis");
    test::setDate(a, u"expires"_qs, berlinDate(2024, 5, 1));
    test::setDate(b, u"expires"_qs, berlinDate(2024, 5, 1));
    // Passed as b, a although a was made first, so the expected order can only come from the
    // input.
    found = Deadlines::all({ b, a }, now);
    EXPECT_EQ(found[0].document, b.id);
    EXPECT_EQ(found[1].document, a.id);
    EXPECT_TRUE(Deadlines::all({}, now).isEmpty());
}

TEST(Deadlines, OldRenewalRollsToTheFirstAnniversaryAfterTheCutOff)
{
    Document policy = withForm("versicherung", u"Allsicher AG"_qs);
    test::setDate(policy, u"renewal"_qs, berlinDate(2020, 2, 29));
    test::setText(policy, u"noticePeriod"_qs, u"1 Monat"_qs);
    // The cut-off is 2 December 2024, so the first anniversary after it is 28 February 2025.
    const QList<Deadline> found = Deadlines::all({ policy }, berlinDate(2025, 1, 1));
    ASSERT_EQ(found.size(), 1);
    // 29 Feb 2020 pins to 28 Feb from 2021 on; one month and one day earlier.
    EXPECT_EQ(found[0].date, berlinDate(2025, 1, 27));
    EXPECT_EQ(found[0].title, u"Letzter Tag zum Kündigen: Allsicher AG"_qs);

    // A renewal in the far past is rolled without walking every year.
    test::setDate(policy, u"renewal"_qs, berlinDate(-400000, 6, 1));
    EXPECT_EQ(Deadlines::all({ policy }, berlinDate(2025, 1, 1))[0].date, berlinDate(2025, 4, 30));
}
