/*
 * Checks the figures and German texts that Figures derives from payslips, contracts and tax
 * certificates. The tests build Documents with fixed field values and turn payslips into
 * PayslipSummary lists, either one by one or through Payslips::monthly where a correction has to
 * replace its original. Those lists go to the Figures functions, and the current time is passed in
 * wherever a result depends on it, so the real clock plays no part. Amounts are whole cents, and
 * many expected texts are literal German strings. The tests share no data; the one process-wide
 * setting they change, the default locale, is put back within the same test.
 */
#include "DashboardFixtures.h"

#include "app/dashboard/Figures.h"
#include "app/look/Theme.h"
#include "kit/model/Payslips.h"

#include <QLocale>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// The expected percent and euro texts need a no-break space between number and unit; an ordinary
// space looks the same in a failure message but compares unequal.
const QString nbsp = QStringLiteral("\u00A0");

// Builds one summary per value for consecutive months from January 2026. The months have to be
// adjacent because Figures::delta compares only neighbouring ones. The list may hold at most
// twelve values, since the month is counted up without changing the year.
QList<PayslipSummary> nets(std::initializer_list<std::optional<qint64>> values)
{
    QList<PayslipSummary> list;
    int month = 1;
    for (const auto& value : values) {
        // An empty value still takes up its month, but its payslip has no net field at all, which
        // is a different case from a net of 0.
        Document d = value ? payslip(2026, month, {{PayslipField::net, *value}}) : payslip(2026, month, {});
        list << summary(d);
        ++month;
    }
    return list;
}

// Only the date and the lead, counted in days, matter to the urgency checks, so kind and title are
// fixed.
Deadline deadline(const QDateTime& date, qint64 lead)
{
    return Deadline {Deadline::Kind::contractEnd, date, QUuid::createUuid(), QStringLiteral("Befristung endet"), lead};
}

} // namespace

TEST(OverviewFigures, GreetingFollowsTheHour)
{
    // The hours sit on both sides of each change: 4 and 5, 10 and 11, 16 and 17, 21 and 22. Hour 0
    // shows that the night greeting continues past midnight.
    const std::pair<int, const char*> cases[] = {
        {4, "Gute Nacht"}, {5, "Guten Morgen"}, {10, "Guten Morgen"}, {11, "Hallo"}, {16, "Hallo"},
        {17, "Guten Abend"}, {21, "Guten Abend"}, {22, "Gute Nacht"}, {0, "Gute Nacht"},
    };
    for (const auto& [hour, text] : cases)
        EXPECT_EQ(Figures::greeting(hour), QString::fromUtf8(text)) << hour;
}

// The change is the difference divided by the size of the earlier net: (210000 - 200000) / 200000
// = 0.05. From -10000 to 10000 it is 20000 / 10000 = 2.0; dividing by the signed net would give
// -2.0 and show a rise as a fall. An earlier net of 0 gives no ratio, and neither does a missing
// net on either side.
TEST(OverviewFigures, DeltaComparesTheLastTwoEffectiveNets)
{
    struct Case {
        QList<PayslipSummary> summaries;
        std::optional<double> delta;
    };
    const Case cases[] = {
        {nets({200000, 210000}), 0.05},
        {nets({200000, 180000}), -0.1},
        {nets({-10000, 10000}), 2.0},
        {nets({0, 10000}), std::nullopt},
        {nets({std::nullopt, 10000}), std::nullopt},
        {nets({10000, std::nullopt}), std::nullopt},
        {nets({10000}), std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto delta = Figures::delta(c.summaries);
        // Has to be an ASSERT: it leaves the test when only one side has a value, so *c.delta
        // below is never read while empty.
        ASSERT_EQ(delta.has_value(), c.delta.has_value());
        if (delta) {
            EXPECT_DOUBLE_EQ(*delta, *c.delta);
        }
    }
}

// Being last and second to last in the list is not enough for a comparison: the earlier payslip
// must belong to the calendar month directly before the last one.
TEST(OverviewFigures, DeltaComparesOnlyWithTheMonthBefore)
{
    const QString other = QStringLiteral("Muster Logistik GmbH");
    // The employer defaults to the same name, so a case that names none is about months only, and
    // passing `other` marks a second employer.
    auto net = [](int year, int month, qint64 cents, const QString& employer = QStringLiteral("Nordlicht GmbH")) {
        return summary(payslip(year, month, {{PayslipField::net, cents}}, employer));
    };
    struct Case {
        const char* what;
        QList<PayslipSummary> summaries;
        std::optional<double> delta;
    };
    // The two "same employer" cases hold the same payslips in swapped order, so the position in
    // the list cannot decide the result. Compared with the other employer's 100000 the change
    // would be 1.1 instead of 0.05.
    const Case cases[] = {
        {"28 months apart", {net(2023, 5, 400000), net(2025, 9, 171200, other)}, std::nullopt},
        {"a month left out", {net(2026, 1, 200000), net(2026, 3, 210000)}, std::nullopt},
        {"across the year's end", {net(2025, 12, 200000), net(2026, 1, 210000)}, 0.05},
        // Two employers the month before: the last payslip's own employer.
        {"same employer first", {net(2026, 1, 200000), net(2026, 1, 100000, other), net(2026, 2, 210000)}, 0.05},
        {"same employer last", {net(2026, 1, 100000, other), net(2026, 1, 200000), net(2026, 2, 210000)}, 0.05},
        // A new employer the next month is still a change of the net.
        {"changed employer", {net(2026, 1, 200000), net(2026, 2, 180000, other)}, -0.1},
        // Another employer's payslip of the same month is no month before.
        {"same month only", {net(2026, 2, 200000, other), net(2026, 2, 210000)}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto delta = Figures::delta(c.summaries);
        ASSERT_EQ(delta.has_value(), c.delta.has_value());
        if (delta) {
            EXPECT_DOUBLE_EQ(*delta, *c.delta);
        }
    }
}

TEST(OverviewFigures, DeltaTextColourAndSymbol)
{
    // German whatever the process's locale.
    const QLocale before;
    // With a US default locale, a formatter that relied on the default would write "5.0" with a
    // point, and the expectations below would fail.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(Figures::deltaText(0.05), QStringLiteral("+5,0") + nbsp + QStringLiteral("%"));
    EXPECT_EQ(Figures::deltaText(0.064), QStringLiteral("+6,4") + nbsp + QStringLiteral("%"));
    EXPECT_EQ(Figures::deltaText(-0.1), QStringLiteral("-10,0") + nbsp + QStringLiteral("%"));
    EXPECT_EQ(Figures::deltaText(0.0), QStringLiteral("+0,0") + nbsp + QStringLiteral("%"));
    // A fall too small to show reads as no change, not "-0,0 %".
    EXPECT_EQ(Figures::deltaText(-0.0004), QStringLiteral("+0,0") + nbsp + QStringLiteral("%"));
    // The default locale belongs to the whole process, so it is restored before the test ends. The
    // checks above are EXPECTs, which do not leave the function on failure, so this line is still
    // reached.
    QLocale::setDefault(before);
    // Zero counts as a rise for colour and arrow, in line with the "+0,0" text above; the falling
    // look begins below zero.
    EXPECT_EQ(Figures::deltaColor(0.0), Theme::teal());
    EXPECT_EQ(Figures::deltaColor(-0.01), Theme::rose());
    EXPECT_EQ(Figures::deltaSymbol(0.0), QStringLiteral("arrow.up.right"));
    EXPECT_EQ(Figures::deltaSymbol(-0.2), QStringLiteral("arrow.down.right"));
}

// The year comes from `now` as seen in Berlin, and a payslip adds to a sum only through the fields
// it has.
TEST(OverviewFigures, YearToDateSumsOnlyTheBerlinYear)
{
    const QList<PayslipSummary> summaries {
        summary(fullPayslip(2025, 12, 300000)),
        summary(payslip(2026, 1, {{PayslipField::gross, 400000}, {PayslipField::incomeTax, 50000}})),
        // No gross: adds nothing to gross, its deductions still count.
        summary(payslip(2026, 2, {{PayslipField::net, 200000}, {PayslipField::health, 30000}})),
    };
    const QDateTime now = berlin(2026, 5, 15);
    // December 2025 is left out and February has no gross, which leaves January's 400000.
    EXPECT_EQ(Figures::ytd(summaries, PayslipField::gross, now), 400000);
    // Income tax of 50000 from January plus health insurance of 30000 from February. The
    // deductions are added up from their own fields, so February counts although its gross is
    // unknown.
    EXPECT_EQ(Figures::ytdDeductions(summaries, now), 80000);
    // Only last year's payslips: both sums are 0.
    EXPECT_EQ(Figures::ytd(summaries.mid(0, 1), PayslipField::gross, now), 0);
    EXPECT_EQ(Figures::ytdDeductions(summaries.mid(0, 1), now), 0);
    // Just after midnight on 1 January in Berlin it is the new year, while UTC is still in the old.
    const QDateTime newYear = berlin(2026, 1, 1, 0, 30).toUTC();
    // In UTC this moment is 23:30 on 31 December 2025. Taking the year from the UTC value would
    // return December's 300000 instead.
    EXPECT_EQ(Figures::ytd(summaries, PayslipField::gross, newYear), 400000);
}

// yearFigures picks one year and uses it for both sums and both titles. It stays with the current
// year if that has payslips, otherwise it falls back to the latest earlier year that has some, and
// if there is none it keeps the current year with zero sums. The note is set whenever the current
// year has no payslips, and "bisher" appears only in the titles of the current year.
TEST(OverviewFigures, AYearWithoutPayslipsShowsTheLastYearThatHasThem)
{
    const QDateTime now = berlin(2026, 5, 15);
    struct Case {
        const char* what;
        QList<PayslipSummary> summaries;
        int year;
        qint64 gross;
        const char* grossTitle;
        const char* deductionsTitle;
        std::optional<QString> note;
    };
    const QString none2026 = QStringLiteral("Aus 2026 noch keine Lohnabrechnung");
    // In the second case 2024 is chosen over 2023 and its two payslips are added: 300000 + 350000
    // = 650000. Deductions are then 650000 * 34 / 100 = 221000.
    const Case cases[] = {
        {"this year has payslips", {summary(fullPayslip(2025, 12, 300000)), summary(fullPayslip(2026, 1, 400000))}, 2026,
            400000, "Brutto 2026 bisher", "Abgaben 2026 bisher", std::nullopt},
        // The latest earlier year, not the first nor all of them.
        {"only earlier years",
            {summary(fullPayslip(2023, 5, 100000)), summary(fullPayslip(2024, 2, 300000)), summary(fullPayslip(2024, 3, 350000))},
            2024, 650000, "Brutto 2024", "Abgaben 2024", none2026},
        // A payslip dated ahead is no earlier year to fall back on.
        {"only a later year", {summary(fullPayslip(2027, 1, 300000))}, 2026, 0, "Brutto 2026 bisher", "Abgaben 2026 bisher",
            none2026},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Figures::YearFigures figures = Figures::yearFigures(c.summaries, now);
        EXPECT_EQ(figures.year, c.year);
        EXPECT_EQ(figures.gross, c.gross);
        // Taxes and contributions of the same year: 34 % of gross in these payslips.
        EXPECT_EQ(figures.deductions, c.gross * 34 / 100);
        EXPECT_EQ(figures.grossTitle, QString::fromUtf8(c.grossTitle));
        EXPECT_EQ(figures.deductionsTitle, QString::fromUtf8(c.deductionsTitle));
        EXPECT_EQ(figures.note, c.note);
    }
}

// Works in two steps: expectedMonth turns the current time, reminder day and lag into the month
// whose payslip should be there by now, and missingPayslip returns that month if the summaries do
// not cover it. An empty list asks for nothing.
TEST(OverviewFigures, MissingPayslipAsksForTheExpectedMonth)
{
    // Without a chosen day the reminder falls on the 28th.
    const int day = Figures::reminderDay(std::nullopt);
    const int lag = Figures::reminderLag(std::nullopt, day);
    EXPECT_EQ(day, 28);
    EXPECT_EQ(lag, 0);
    // The default lag depends on the day: late in the month (28) the payslip of the same month is
    // expected, early in the month (10) that of the month before. A lag passed in explicitly wins
    // over this default.
    EXPECT_EQ(Figures::reminderLag(std::nullopt, 10), 1);
    EXPECT_EQ(Figures::reminderLag(2, 10), 2);

    const QList<PayslipSummary> january {summary(fullPayslip(2026, 1))};
    struct Case {
        QDateTime now;
        QList<PayslipSummary> summaries;
        std::optional<std::pair<int, int>> missing;
    };
    // With day 28 and lag 0, 10 March is before the reminder day, so February is expected; from 28
    // March on it is March. On 16 December November is expected: a last payslip from August, three
    // months earlier, still leads to a request, while one from July, four months earlier, does
    // not.
    const Case cases[] = {
        {berlin(2026, 3, 10), january, std::pair {2026, 2}},
        {berlin(2026, 3, 28, 9), january, std::pair {2026, 3}},
        {berlin(2026, 3, 10), {summary(fullPayslip(2026, 2))}, std::nullopt},
        {berlin(2026, 3, 10), {}, std::nullopt},
        // Payslips that stopped coming long ago ask for no new month: right
        // after a first import of an old one, or after a job ended.
        {berlin(2026, 12, 16), {summary(fullPayslip(2025, 9))}, std::nullopt},
        {berlin(2026, 12, 16), {summary(fullPayslip(2026, 7))}, std::nullopt},
        {berlin(2026, 12, 16), {summary(fullPayslip(2026, 8))}, std::pair {2026, 11}},
        // A payslip dated ahead still leaves the expected month asked for.
        {berlin(2026, 3, 10), {summary(fullPayslip(2026, 4))}, std::pair {2026, 2}},
    };
    for (const Case& c : cases) {
        const auto missing = Figures::missingPayslip(c.summaries, Figures::expectedMonth(c.now, day, lag));
        // Leaves the test on a mismatch, so c.missing is not read below while it is empty. The
        // message names the moment, since these cases have no label.
        ASSERT_EQ(missing.has_value(), c.missing.has_value()) << c.now.toString().toStdString();
        if (missing) {
            EXPECT_EQ(Calendar::year(*missing), c.missing->first);
            EXPECT_EQ(Calendar::month(*missing), c.missing->second);
        }
    }

    // A February payslip replaced by its correction still covers February.
    Document original = fullPayslip(2026, 2);
    // Original and correction share their month. Payslips::monthly has to merge them into a single
    // summary, and that one must still count as February's payslip.
    Document correction = fullPayslip(2026, 2, 410000);
    correction.text = QStringLiteral("Korrekturabrechnung");
    const auto summaries = Payslips::monthly({original, correction}).summaries;
    ASSERT_EQ(summaries.size(), 1);
    EXPECT_FALSE(Figures::missingPayslip(summaries, Figures::expectedMonth(berlin(2026, 3, 10), day, lag)));
}

// Sorts by createdAt, newest first, and cuts the list to the requested length, six by default.
// Documents with equal times keep their order from the input.
TEST(OverviewFigures, RecentIsTheSixNewestByCreationStable)
{
    QList<Document> documents;
    for (int i = 0; i < 8; ++i) {
        Document d = fullPayslip(2020, 1 + i);
        // Creation days run from 1 to 7 January for i = 0 to 6, and i = 7 falls back to 1 January.
        // That document is for the latest payslip month but among the first created, so sorting by
        // the payslip's own date would put it at the wrong end.
        d.createdAt = berlin(2026, 1, 1 + (i == 7 ? 0 : i));
        documents << d;
    }
    // i = 0 and i = 7 share a creation time: the earlier in the list comes first.
    const QList<Document> recent = Figures::recent(documents);
    // The newest six are i = 6 down to i = 1, so the two that share a creation time are cut off
    // here and appear only in the longer list below.
    ASSERT_EQ(recent.size(), 6);
    EXPECT_EQ(recent.first().id, documents.at(6).id);
    EXPECT_EQ(recent.at(5).id, documents.at(1).id);
    const QList<Document> oldest = Figures::recent(documents, 8);
    EXPECT_EQ(oldest.at(6).id, documents.at(0).id);
    EXPECT_EQ(oldest.at(7).id, documents.at(7).id);
}

// Counts calendar days, not spans of 24 hours: 00:01 on the next day is under 14 hours away but
// already "morgen", and a time earlier today is still "heute".
TEST(DeadlineFigures, RelativeTextByDays)
{
    const QDateTime now = berlin(2026, 5, 15, 10, 30);
    // From 15 May, 13 July is 59 days ahead (16 left in May, 30 in June, 13 in July) and is the
    // last to be counted in days. At 60 days the text changes to the full date. A past day gets
    // "seit" and its date.
    const std::pair<QDateTime, QString> cases[] = {
        {berlin(2026, 5, 15, 23, 59), QStringLiteral("heute")},
        {berlin(2026, 5, 15, 0, 0), QStringLiteral("heute")},
        {berlin(2026, 5, 16, 0, 1), QStringLiteral("morgen")},
        {berlin(2026, 5, 17), QStringLiteral("in 2 Tagen")},
        {berlin(2026, 7, 13), QStringLiteral("in 59 Tagen")},
        {berlin(2026, 7, 14), QStringLiteral("14. Juli 2026")},
        {berlin(2026, 5, 14, 23, 0), QStringLiteral("seit 14. Mai 2026")},
    };
    for (const auto& [date, text] : cases)
        EXPECT_EQ(Figures::relative(date, now), text) << date.toString().toStdString();
}

TEST(DeadlineFigures, UrgencyAndHorizon)
{
    const QDateTime now = berlin(2026, 5, 15, 10, 30);
    // Each deadline carries its own lead: 89 days ahead is urgent with a lead of 90, while 15 days
    // is not with a lead of 14. A deadline already past is urgent too.
    EXPECT_TRUE(Figures::urgent(deadline(now.addDays(89), 90), now));
    EXPECT_FALSE(Figures::urgent(deadline(now.addDays(15), 14), now));
    EXPECT_TRUE(Figures::urgent(deadline(now.addDays(13), 14), now));
    EXPECT_TRUE(Figures::urgent(deadline(now.addDays(-1), 14), now));

    // Contract ends: exactly 180 days ahead is out, a minute earlier is in; seven within reach give six.
    QList<Document> documents;
    // Appends to `documents` by reference, so each call adds to the same list that both
    // upcomingDeadlines checks below use.
    auto contract = [&](const QDateTime& end) {
        documents << formDocument(DocumentKind::contract, QStringLiteral("arbeitsvertrag"), QStringLiteral("Vertrag"),
                                  {{QStringLiteral("endDate"), FieldValue::date(end)}}, now);
    };
    // The 180 days are calendar days. They end on 11 November, after the change from summer time,
    // so adding 180 times 24 hours would miss by an hour, far more than the one minute this check
    // turns on.
    const QDateTime horizon = *Calendar::adding(Calendar::Component::day, 180, now);
    contract(horizon);
    contract(horizon.addSecs(-60));
    EXPECT_EQ(Figures::upcomingDeadlines(documents, now).size(), 1);
    for (int i = 1; i <= 6; ++i)
        contract(now.addDays(i * 10));
    const QList<Deadline> upcoming = Figures::upcomingDeadlines(documents, now);
    // Seven ends are within reach: 10 to 60 days ahead and the one a minute short of 180 days.
    // That last one was added first but is the farthest away, so it is dropped, which shows that
    // sorting by date comes before the cut to six.
    ASSERT_EQ(upcoming.size(), 6);
    EXPECT_EQ(upcoming.first().date, now.addDays(10));
    EXPECT_EQ(upcoming.last().date, now.addDays(60));
}

TEST(DashboardFigures, YearsSlipsAndCoverage)
{
    const QList<PayslipSummary> summaries {summary(fullPayslip(2023, 5)), summary(fullPayslip(2024, 1)),
                                           summary(fullPayslip(2024, 2))};
    // The current year is listed although it has no payslip, so an empty list still yields one
    // year.
    EXPECT_EQ(Figures::years(summaries, berlin(2025, 6, 1)), (QList<int> {2023, 2024, 2025}));
    EXPECT_EQ(Figures::years({}, berlin(2025, 6, 1)), (QList<int> {2025}));
    EXPECT_EQ(Figures::slipsOf(summaries, 2024).size(), 2);
    EXPECT_EQ(Figures::coverageText(Figures::slipsOf(summaries, 2024)), QStringLiteral("2 von 12 Monaten erfasst"));
    EXPECT_EQ(Figures::coverageText({}), QStringLiteral("0 von 12 Monaten erfasst"));
}

// The four expected numbers are gross, net, deductions and average net per payslip. A missing net
// is replaced by gross minus deductions, while a missing gross adds nothing.
TEST(DashboardFigures, TotalsAndRatio)
{
    struct Case {
        QList<Document> documents;
        Figures::Totals totals;
        QString ratio;
    };
    const QString dash = QStringLiteral("\u2013");
    // In the first case gross and net differ, but no deduction field is set, so deductions stay 0.
    // In the second, 200001 / 2 is cut to 100000, and without gross the ratio is a dash. In the
    // third, net is derived as 1000000 - 365400 = 634600, and 36.54 % is shown as "36,5". A
    // negative gross gives a dash as well.
    const Case cases[] = {
        {{payslip(2026, 1, {{PayslipField::gross, 300000}, {PayslipField::net, 200000}}),
          payslip(2026, 2, {{PayslipField::gross, 300000}, {PayslipField::net, 200000}}),
          payslip(2026, 3, {{PayslipField::net, 200000}})},
         {600000, 600000, 0, 200000}, QStringLiteral("0,0") + nbsp + QStringLiteral("%")},
        {{payslip(2026, 1, {{PayslipField::net, 100001}}), payslip(2026, 2, {{PayslipField::net, 100000}})},
         {0, 200001, 0, 100000}, dash},
        {{payslip(2026, 1, {{PayslipField::gross, 1000000}, {PayslipField::incomeTax, 200000}, {PayslipField::health, 165400}})},
         {1000000, 634600, 365400, 634600}, QStringLiteral("36,5") + nbsp + QStringLiteral("%")},
        {{payslip(2026, 1, {{PayslipField::gross, -50000}})}, {-50000, -50000, 0, -50000}, dash},
    };
    for (const Case& c : cases) {
        const auto summaries = Payslips::monthly(c.documents).summaries;
        const Figures::Totals totals = Figures::totals(summaries);
        EXPECT_EQ(totals, c.totals);
        EXPECT_EQ(Figures::ratioText(totals), c.ratio);
    }

    // A correction replaces its month: counted once, with the corrected amounts.
    Document original = fullPayslip(2026, 4, 400000);
    Document correction = fullPayslip(2026, 4, 420000);
    correction.text = QStringLiteral("Korrekturabrechnung April");
    const auto monthly = Payslips::monthly({fullPayslip(2026, 3, 400000), original, correction}).summaries;
    ASSERT_EQ(monthly.size(), 2);
    // 400000 for March plus the corrected 420000 for April. Counting the original too would give
    // 1220000.
    EXPECT_EQ(Figures::totals(monthly).gross, 820000);
    EXPECT_EQ(Figures::coverageText(monthly), QStringLiteral("2 von 12 Monaten erfasst"));

    // Two employers in one month: both count, the average divides by two.
    const auto twoEmployers = Payslips::monthly({payslip(2026, 5, {{PayslipField::net, 100000}}, QStringLiteral("A GmbH")),
                                                  payslip(2026, 5, {{PayslipField::net, 300000}}, QStringLiteral("B AG"))})
                                  .summaries;
    // (100000 + 300000) / 2: the divisor is the number of payslips. Dividing by months would give
    // 400000.
    EXPECT_EQ(Figures::totals(twoEmployers).average, 200000);
}

// Returns one cell per month, so index 1 is February. A past month without a payslip offers to
// scan it, a future one offers nothing, and a month with a payslip can be opened even if it lies
// ahead.
TEST(DashboardFigures, MonthCells)
{
    const QList<PayslipSummary> slips {summary(fullPayslip(2026, 2, 400000, QStringLiteral("A GmbH"))),
                                       summary(fullPayslip(2026, 2, 300000, QStringLiteral("B AG"))),
                                       summary(fullPayslip(2026, 7))};
    // 1 May before noon: May is still a future month.
    const QList<Figures::MonthCell> cells = Figures::monthCells(2026, slips, berlin(2026, 5, 1, 11, 59));
    ASSERT_EQ(cells.size(), 12);
    // A cell holds one summary; of the two February payslips it is the one that comes first in the
    // list.
    EXPECT_EQ(cells.at(1).summary->id, slips.at(0).id);
    EXPECT_EQ(cells.at(1).tooltip, QStringLiteral("Öffnen"));
    EXPECT_FALSE(cells.at(0).future);
    EXPECT_EQ(cells.at(0).tooltip, QStringLiteral("Januar 2026 scannen"));
    EXPECT_TRUE(cells.at(4).future);
    EXPECT_EQ(cells.at(4).tooltip, QString());
    EXPECT_TRUE(cells.at(6).future);
    EXPECT_EQ(cells.at(6).tooltip, QStringLiteral("Öffnen"));
    // The boundary is noon on the first of the month, and noon itself already counts as reached.
    EXPECT_FALSE(Figures::monthCells(2026, slips, berlin(2026, 5, 1, 12, 0)).at(4).future);
}

TEST(DashboardFigures, TableCellsAndChecks)
{
    const QString euro = nbsp + QStringLiteral("€");
    // Gross minus deductions is 300000 - 40000 - 60000 = 200000, so this net is 4 cents off, which
    // still passes as rounding. The next payslip is 6 cents off and fails.
    const PayslipSummary consistent = summary(payslip(2026, 3, {{PayslipField::gross, 300000}, {PayslipField::incomeTax, 40000},
                                                                {PayslipField::health, 60000}, {PayslipField::net, 200004}}));
    const PayslipSummary off = summary(payslip(2026, 3, {{PayslipField::gross, 300000}, {PayslipField::incomeTax, 40000},
                                                         {PayslipField::health, 60000}, {PayslipField::net, 200006}}));
    // Without any deduction there is nothing to check against, so isConsistent gives no verdict,
    // and the symbol and the last table cell stay empty.
    const PayslipSummary bare = summary(payslip(2026, 3, {{PayslipField::gross, 300000}, {PayslipField::net, 200000}}));
    EXPECT_EQ(Figures::checkSymbol(consistent.isConsistent()), QStringLiteral("checkmark.seal.fill"));
    EXPECT_EQ(Figures::checkTooltip(consistent.isConsistent()), QStringLiteral("Brutto minus Abzüge ergibt Netto"));
    EXPECT_EQ(Figures::checkSymbol(off.isConsistent()), QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(Figures::checkTooltip(off.isConsistent()), QStringLiteral("Die Zahlen gehen nicht auf. Bitte prüfen."));
    EXPECT_EQ(Figures::checkSymbol(bare.isConsistent()), QString());

    const auto cells = Figures::tableCells(bare);
    EXPECT_EQ(cells[0], QStringLiteral("März 2026"));
    EXPECT_EQ(cells[1], QStringLiteral("3.000,00") + euro);
    EXPECT_EQ(cells[2], QStringLiteral("0,00") + euro);
    EXPECT_EQ(cells[3], QStringLiteral("0,00") + euro);
    EXPECT_EQ(cells[4], QStringLiteral("2.000,00") + euro);
    EXPECT_FALSE(cells[5].has_value());
}

TEST(DashboardFigures, CertificatesOfTheYearAndBannerTexts)
{
    const QDateTime created = berlin(2026, 2, 1);
    // An empty year leaves the field out altogether. The year is a double because number fields
    // are, which is why fractions and infinity have to be covered.
    auto certificate = [&](std::optional<double> year, DocumentKind kind = DocumentKind::tax) {
        QList<std::pair<QString, FieldValue>> values;
        if (year)
            values << std::pair {QStringLiteral("year"), FieldValue::number(*year)};
        return formDocument(kind, QStringLiteral("lohnsteuerbescheinigung"), QStringLiteral("LStB"), values, created);
    };
    // 2024.7 counts as 2024 because the fraction is cut off, not rounded, and it is found although
    // its kind is not tax. Infinity has no defined conversion to an integer, so it must be sorted
    // out before one and match no year.
    const QList<Document> documents {certificate(2024.0), certificate(2024.7, DocumentKind::other), certificate(std::nullopt),
                                     certificate(2023.0), certificate(std::numeric_limits<double>::infinity())};
    const QList<Document> of2024 = Figures::certificates(documents, 2024);
    ASSERT_EQ(of2024.size(), 2);
    EXPECT_EQ(of2024.at(0).id, documents.at(0).id);
    EXPECT_EQ(of2024.at(1).id, documents.at(1).id);

    TaxReconciliation matching;
    matching.year = 2024;
    // The two amounts differ by 50 cents, which still counts as a match. The missing months set
    // below do not change that verdict; they are mentioned only when the amounts differ.
    matching.rows = {{PayslipField::gross, QStringLiteral("Brutto"), 100000, 100050}};
    matching.payslipCount = 12;
    matching.missingMonths = {1, 2};
    EXPECT_EQ(Figures::certificateVerdict(matching), QStringLiteral("Stimmt mit deinen 12 Abrechnungen überein."));
    EXPECT_EQ(Figures::certificateTitle(matching, QStringLiteral("Nordlicht GmbH")),
              QStringLiteral("Lohnsteuerbescheinigung 2024 · Nordlicht GmbH"));
    EXPECT_EQ(Figures::certificateTitle(matching, std::nullopt), QStringLiteral("Lohnsteuerbescheinigung 2024"));

    TaxReconciliation differing = matching;
    // A difference of 101 cents is a mismatch. The text then depends on the number of missing
    // months: plural for two, singular for one, and a general sentence for none.
    differing.rows = {{PayslipField::gross, QStringLiteral("Brutto"), 100000, 100101}};
    EXPECT_EQ(Figures::certificateVerdict(differing), QStringLiteral("Weicht ab; 2\u00A0Monate fehlen in Kestrovalen. Ansehen →"));
    differing.missingMonths = {3};
    EXPECT_EQ(Figures::certificateVerdict(differing), QStringLiteral("Weicht ab; 1\u00A0Monat fehlt in Kestrovalen. Ansehen →"));
    differing.missingMonths = {};
    EXPECT_EQ(Figures::certificateVerdict(differing), QStringLiteral("Weicht von deinen Abrechnungen ab. Ansehen →"));
    // With no rows nothing was compared, and that must not be reported as a match.
    TaxReconciliation noRows = matching;
    noRows.rows = {};
    noRows.missingMonths = {};
    EXPECT_EQ(Figures::certificateVerdict(noRows), QStringLiteral("Weicht von deinen Abrechnungen ab. Ansehen →"));
}
