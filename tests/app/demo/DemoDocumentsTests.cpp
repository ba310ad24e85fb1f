/*
 * Checks the sample household that Demo::documents builds relative to a given time. The list
 * always has 21 documents in a fixed order, with twelve payslips first, and the tests reach the
 * others by index, so moving an entry in the generator breaks them. One test compares the whole
 * household for a single day in May 2026, another checks that repeated calls share no ids or keys,
 * and the last moves the start date to see which months, raises and certificate sums follow.
 * Amounts are in cents, and expected dates are built through Calendar.
 */
#include "app/model/Demo.h"

#include "kit/core/Calendar.h"
#include "kit/model/PayslipField.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace kestrovalen;

namespace {

// Defaults to noon, the time at which the generator dates payslips and other documents with a
// fixed calendar day. An impossible date is recorded as a failure and gives an invalid QDateTime,
// so the test can go on without reading an empty optional.
QDateTime berlin(int year, int month, int day, int hour = 12, int minute = 0)
{
    const std::optional<QDateTime> time = Calendar::date(year, month, day, hour, minute);
    EXPECT_TRUE(time.has_value());
    return time.value_or(QDateTime());
}

// Gives a key such as "2025-04". The month is padded to two digits so that it equals the strings
// in MonthCase, which serve both as the expected list and as map keys.
QString monthOf(const Document& document)
{
    const Calendar::Parts parts = Calendar::parts(document.date.value_or(QDateTime()));
    return QStringLiteral("%1-%2").arg(parts.year).arg(parts.month, 2, 10, QLatin1Char('0'));
}

// Keeps the order of the input, because the month lists below are compared element by element.
QList<Document> payslipsOf(const QList<Document>& documents)
{
    QList<Document> payslips;
    for (const Document& document : documents) {
        if (document.kind == DocumentKind::payslip)
            payslips.append(document);
    }
    return payslips;
}

// A missing key gives an empty optional instead of reading past the end, so a comparison with the
// expected text simply fails.
std::optional<QString> textField(const Document& document, const QString& key)
{
    const auto it = document.fields.constFind(key);
    return it == document.fields.cend() ? std::nullopt : it->value.text();
}

// Demo fields have to look like values read from a document, but without a place in the text to
// point to, since the demo documents have no text. A document without fields, such as the invoice,
// passes.
void expectAllExtracted(const Document& document)
{
    for (auto it = document.fields.cbegin(); it != document.fields.cend(); ++it) {
        EXPECT_EQ(it->source, FieldSource::extracted) << qPrintable(document.title) << " " << qPrintable(it.key());
        EXPECT_FALSE(it->evidence.has_value()) << qPrintable(document.title) << " " << qPrintable(it.key());
    }
}

// Known answers worked out by hand for the three salary levels.
struct Slip {
    // Net is gross minus the six deductions, and payout is 4000 less than net. For the base level
    // the deductions add up to 156757, so net is 425000 - 156757 = 268243 and payout is 264243.
    qint64 gross, incomeTax, churchTax, health, pension, unemployment, care, net, payout;
};
constexpr Slip base { 425000, 62900, 5032, 36125, 39525, 5525, 7650, 268243, 264243 };
// The base gross plus a November bonus of 210000. The deductions grow with it, as they are shares
// of the full 635000.
constexpr Slip november { 635000, 93980, 7518, 53975, 59055, 8255, 11430, 400787, 396787 };
constexpr Slip raised { 452000, 66896, 5351, 38420, 42036, 5876, 8136, 285285, 281285 };

void expectSlip(const Document& document, const Slip& slip)
{
    SCOPED_TRACE(qPrintable(document.title));
    EXPECT_EQ(document.money(QStringLiteral("gross")), slip.gross);
    EXPECT_EQ(document.money(QStringLiteral("taxableGross")), slip.gross);
    EXPECT_EQ(document.money(QStringLiteral("incomeTax")), slip.incomeTax);
    EXPECT_EQ(document.money(QStringLiteral("solidarity")), 0);
    EXPECT_EQ(document.money(QStringLiteral("churchTax")), slip.churchTax);
    EXPECT_EQ(document.money(QStringLiteral("health")), slip.health);
    EXPECT_EQ(document.money(QStringLiteral("pension")), slip.pension);
    EXPECT_EQ(document.money(QStringLiteral("unemployment")), slip.unemployment);
    EXPECT_EQ(document.money(QStringLiteral("care")), slip.care);
    EXPECT_EQ(document.money(QStringLiteral("net")), slip.net);
    EXPECT_EQ(document.money(QStringLiteral("payout")), slip.payout);
    // The checks above look up fields by key and would not notice an extra one; the count does.
    EXPECT_EQ(document.fields.size(), PayslipField::count);
}

} // namespace

// The start time of 10:30 tells two kinds of dates apart: those counted from `now` keep 10:30,
// while those set to a calendar day are at noon.
TEST(DemoDocuments, BuildsTheHouseholdOfMidMay2026)
{
    const QDateTime now = berlin(2026, 5, 15, 10, 30);
    const QList<Document> documents = Demo::documents(now);
    // Stops the test on a wrong size, because everything below indexes the list directly.
    ASSERT_EQ(documents.size(), 21);

    // The payslips run from April 2025 to April 2026 with January 2026 left out, so the household
    // contains one gap.
    const QStringList titles {
        "Lohnabrechnung April 2025",   "Lohnabrechnung Mai 2025",      "Lohnabrechnung Juni 2025",
        "Lohnabrechnung Juli 2025",    "Lohnabrechnung August 2025",   "Lohnabrechnung September 2025",
        "Lohnabrechnung Oktober 2025", "Lohnabrechnung November 2025", "Lohnabrechnung Dezember 2025",
        "Lohnabrechnung Februar 2026", "Lohnabrechnung März 2026",     "Lohnabrechnung April 2026",
        "Arbeitsvertrag Musterwerk Maschinenbau GmbH", "Nachtrag zum Arbeitsvertrag", "Lohnsteuerbescheinigung 2025",
        "Personalausweis", "Versicherung Beispiel Versicherung AG", "Renteninformation 2024", "Renteninformation 2025",
        "Rechnung Notebook", "Steuerbescheid 2025",
    };
    // Covers only the documents after the twelve payslips, hence the index i - 12 below. Both
    // pension statements are filed as insurance.
    const QList<DocumentKind> kinds {
        DocumentKind::contract, DocumentKind::contract, DocumentKind::tax, DocumentKind::identity,
        DocumentKind::insurance, DocumentKind::insurance, DocumentKind::insurance, DocumentKind::invoice, DocumentKind::tax,
    };
    for (int i = 0; i < 21; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(documents[i].title, titles[i]);
        EXPECT_EQ(documents[i].kind, i < 12 ? DocumentKind(DocumentKind::payslip) : kinds[i - 12]);
        EXPECT_EQ(documents[i].fileType, "application/pdf");
        EXPECT_TRUE(documents[i].tags.isEmpty());
        EXPECT_TRUE(documents[i].notes.isEmpty());
        EXPECT_TRUE(documents[i].text.isEmpty());
        EXPECT_FALSE(documents[i].contentHash.has_value());
        EXPECT_EQ(documents[i].modifiedAt, now);
        expectAllExtracted(documents[i]);
    }

    // Payslips: the first of their month at noon, filed 20 days later.
    const QString employer = QStringLiteral("Musterwerk Maschinenbau GmbH");
    for (int i = 0; i < 12; ++i) {
        const Document& slip = documents[i];
        const Calendar::Parts month = Calendar::parts(*slip.date);
        EXPECT_EQ(slip.date, berlin(month.year, month.month, 1));
        // 1728000 seconds are 20 days of 24 hours. Starting on the first, they end on the 21st,
        // before the clock changes on the last Sunday of March or October, so the time stays at
        // noon.
        EXPECT_EQ(slip.createdAt, slip.date->addSecs(1728000));
        EXPECT_EQ(slip.issuer, employer);
        EXPECT_EQ(slip.pageCount, 1);
        EXPECT_EQ(slip.fileSize, 180000);
        // Index 7 is November 2025 with the bonus and index 11 is April 2026, the first month with
        // the raise.
        expectSlip(slip, i == 7 ? november : i == 11 ? raised : base);
    }

    const Document& contract = documents[12];
    EXPECT_EQ(contract.date, berlin(2023, 4, 1));
    EXPECT_EQ(contract.issuer, employer);
    EXPECT_EQ(contract.pageCount, 6);
    EXPECT_EQ(contract.fileSize, 300000);
    EXPECT_EQ(contract.createdAt, now);
    EXPECT_EQ(contract.form(), DocumentForm(DocumentForm::employmentContract));
    EXPECT_EQ(contract.dateField("startDate"), berlin(2023, 4, 1));
    EXPECT_EQ(contract.number("probationMonths"), 6);
    // The same amount as the gross of the base payslips, so contract and payslips agree.
    EXPECT_EQ(contract.money("salary"), 425000);
    EXPECT_EQ(contract.number("weeklyHours"), 40);
    EXPECT_EQ(contract.number("vacationDays"), 30);
    EXPECT_EQ(textField(contract, "noticePeriod"), "vier wochen zum monatsende");
    // One more than the six values read by key above, so a field added to or lost from the demo
    // contract shows up here.
    EXPECT_EQ(contract.fields.size(), 7);

    const Document& amendment = documents[13];
    EXPECT_EQ(amendment.date, berlin(2026, 4, 1));
    EXPECT_EQ(amendment.pageCount, 1);
    EXPECT_EQ(amendment.form(), DocumentForm(DocumentForm::employmentContract));
    EXPECT_EQ(amendment.dateField("startDate"), berlin(2026, 4, 1));
    // The raise starts on 1 April 2026 with this salary, and the April payslip at index 11 has the
    // same gross. Changing one without the other would make the household contradict itself.
    EXPECT_EQ(amendment.money("salary"), 452000);
    EXPECT_EQ(textField(amendment, "amendment"), "Nachtrag");
    EXPECT_EQ(amendment.fields.size(), 4);

    // Eight base months and November of 2025; church tax 12,00 € above the
    // payslips' total, and no gross at all.
    const Document& certificate = documents[14];
    EXPECT_EQ(certificate.date, berlin(2025, 1, 1));
    EXPECT_EQ(certificate.issuer, employer);
    EXPECT_EQ(certificate.form(), DocumentForm(DocumentForm::taxCertificate));
    EXPECT_EQ(certificate.number("year"), 2025);
    // 8 * 425000 + 635000. The other sums follow the same pattern, for example income tax: 8 *
    // 62900 + 93980 = 597180. Only the 2025 payslips count, not those of February to April 2026.
    EXPECT_EQ(certificate.money("taxableGross"), 4035000);
    EXPECT_EQ(certificate.money("incomeTax"), 597180);
    EXPECT_EQ(certificate.money("solidarity"), 0);
    EXPECT_EQ(certificate.money("churchTax"), 47774 + 1200);
    EXPECT_EQ(certificate.money("pension"), 375255);
    EXPECT_EQ(certificate.money("health"), 342975);
    EXPECT_EQ(certificate.money("care"), 72630);
    EXPECT_EQ(certificate.money("unemployment"), 52455);
    EXPECT_FALSE(certificate.fields.contains("gross"));
    EXPECT_EQ(certificate.fields.size(), 10);

    const Document& identity = documents[15];
    // 64 days after `now`: 16 left in May, 30 in June and 18 in July. The document's own date is
    // its expiry, not a date of issue.
    EXPECT_EQ(identity.date, berlin(2026, 7, 18, 10, 30));
    EXPECT_EQ(identity.dateField("expires"), berlin(2026, 7, 18, 10, 30));
    EXPECT_EQ(textField(identity, "documentType"), "Personalausweis");
    EXPECT_FALSE(identity.issuer.has_value());
    EXPECT_EQ(identity.form(), DocumentForm(DocumentForm::identity));
    EXPECT_EQ(identity.fields.size(), 3);

    const Document& insurance = documents[16];
    // Eight months before `now`, with the renewal one year later and therefore four months ahead
    // of `now`.
    EXPECT_EQ(insurance.date, berlin(2025, 9, 15, 10, 30));
    EXPECT_EQ(insurance.issuer, "Beispiel Versicherung AG");
    EXPECT_EQ(insurance.pageCount, 3);
    EXPECT_EQ(insurance.form(), DocumentForm(DocumentForm::insurance));
    EXPECT_EQ(textField(insurance, "policyNumber"), "HV-2231-77");
    EXPECT_EQ(insurance.money("premium"), 6840);
    EXPECT_EQ(textField(insurance, "premiumInterval"), "jährlich");
    EXPECT_EQ(insurance.dateField("renewal"), berlin(2026, 9, 15, 10, 30));
    EXPECT_EQ(textField(insurance, "noticePeriod"), "drei monaten");
    EXPECT_EQ(insurance.fields.size(), 6);

    // The two statements are a year apart and differ only in year and amounts, so both are checked
    // with one loop.
    for (int i = 0; i < 2; ++i) {
        const Document& statement = documents[17 + i];
        EXPECT_EQ(statement.date, berlin(2024 + i, 6, 12));
        EXPECT_EQ(statement.issuer, "Deutsche Rentenversicherung");
        EXPECT_EQ(statement.pageCount, 4);
        EXPECT_EQ(statement.form(), DocumentForm(DocumentForm::pensionStatement));
        EXPECT_EQ(statement.money("current"), i == 0 ? 98000 : 104400);
        EXPECT_EQ(statement.money("projected"), i == 0 ? 207500 : 216500);
        EXPECT_EQ(statement.fields.size(), 3);
    }

    const Document& invoice = documents[19];
    // Counted back from `now`, by two months here and five for the assessment below, so both keep
    // the time 10:30.
    EXPECT_EQ(invoice.date, berlin(2026, 3, 15, 10, 30));
    EXPECT_EQ(invoice.issuer, "Technikhaus Lindner GmbH");
    EXPECT_TRUE(invoice.fields.isEmpty());
    EXPECT_EQ(invoice.pageCount, 1);
    EXPECT_EQ(invoice.fileSize, 120000);
    EXPECT_EQ(invoice.createdAt, now);

    const Document& assessment = documents[20];
    EXPECT_EQ(assessment.date, berlin(2025, 12, 15, 10, 30));
    EXPECT_EQ(assessment.issuer, "Finanzamt Stuttgart");
    EXPECT_TRUE(assessment.fields.isEmpty());
    EXPECT_EQ(assessment.pageCount, 4);
    EXPECT_EQ(assessment.fileSize, 700000);
}

// Two calls with the same time must give documents that differ in id and file key. Sets drop
// duplicates, so 2 * 21 = 42 entries prove that none repeats within a call or between the two.
TEST(DemoDocuments, EveryCallGivesNewIdsAndFileKeys)
{
    const QDateTime now = berlin(2026, 5, 15);
    const QList<Document> first = Demo::documents(now);
    const QList<Document> second = Demo::documents(now);
    QSet<QUuid> ids;
    QSet<QString> keys;
    for (const QList<Document>* documents : { &first, &second }) {
        for (const Document& document : *documents) {
            ids.insert(document.id);
            keys.insert(document.fileKey.base64());
        }
    }
    EXPECT_EQ(ids.size(), 42);
    EXPECT_EQ(keys.size(), 42);
}

struct MonthCase {
    const char* name;
    QDateTime now;
    // The payslip months in order; gross 425000 unless listed.
    QStringList months;
    // Holds only the months whose gross differs from 425000; the lookup below uses that amount as
    // its default.
    QMap<QString, qint64> grossExceptions;
    // The sum of the gross amounts of those payslips in the list that belong to the year before
    // `now`.
    qint64 certificateTaxableGross;
};

// The payslips cover the thirteen months before the current one, without the fourth month back.
// From 15 February 2026 that is January 2025 to January 2026 without October. The start dates test
// the turn of the year, the last day of a month, where the previous month is shorter, and a late
// hour.
TEST(DemoDocuments, PayslipMonthsAndRaiseFollowTheStartDate)
{
    // In the December case the raise applies from April 2026, and November has raise and bonus
    // together: 452000 + 210000 = 662000. Only November and December 2025 are left for the
    // certificate, 635000 + 425000. In the March case the bonus month is the missing one, so no
    // gross differs and ten base months remain.
    const QList<MonthCase> cases {
        { "31 January: the fourth month back is a previous-year month and the certificate misses it",
          berlin(2026, 1, 31, 9),
          { "2024-12", "2025-01", "2025-02", "2025-03", "2025-04", "2025-05", "2025-06", "2025-07", "2025-08", "2025-10",
            "2025-11", "2025-12" },
          { { "2025-11", 635000 } },
          10 * 425000 + 635000 },
        { "February: the current year's January has no raise",
          berlin(2026, 2, 15, 10, 30),
          { "2025-01", "2025-02", "2025-03", "2025-04", "2025-05", "2025-06", "2025-07", "2025-08", "2025-09", "2025-11",
            "2025-12", "2026-01" },
          { { "2025-11", 635000 } },
          10 * 425000 + 635000 },
        { "late on 31 March: previous November is the missing month",
          berlin(2026, 3, 31, 23, 30),
          { "2025-02", "2025-03", "2025-04", "2025-05", "2025-06", "2025-07", "2025-08", "2025-09", "2025-10", "2025-12",
            "2026-01", "2026-02" },
          {},
          10 * 425000 },
        { "December: this November carries raise and bonus, older months drop out of the certificate",
          berlin(2026, 12, 10, 8),
          { "2025-11", "2025-12", "2026-01", "2026-02", "2026-03", "2026-04", "2026-05", "2026-06", "2026-07", "2026-09",
            "2026-10", "2026-11" },
          { { "2025-11", 635000 }, { "2026-04", 452000 }, { "2026-05", 452000 }, { "2026-06", 452000 },
            { "2026-07", 452000 }, { "2026-09", 452000 }, { "2026-10", 452000 }, { "2026-11", 662000 } },
          635000 + 425000 },
    };
    for (const MonthCase& row : cases) {
        SCOPED_TRACE(row.name);
        const QList<Document> documents = Demo::documents(row.now);
        ASSERT_EQ(documents.size(), 21);
        // Selected by kind, so a payslip placed after the first twelve entries would appear in the
        // month list and fail the comparison.
        const QList<Document> payslips = payslipsOf(documents);
        QStringList months;
        for (const Document& slip : payslips) {
            months.append(monthOf(slip));
            EXPECT_EQ(slip.money("gross"), row.grossExceptions.value(monthOf(slip), 425000)) << qPrintable(monthOf(slip));
        }
        // Compares order as well as content, so the payslips have to run from the oldest month to
        // the newest.
        EXPECT_EQ(months, row.months);
        EXPECT_EQ(documents[14].money("taxableGross"), row.certificateTaxableGross);
        const int year = Calendar::year(row.now);
        EXPECT_EQ(documents[14].title, QStringLiteral("Lohnsteuerbescheinigung %1").arg(year - 1));
        EXPECT_EQ(documents[17].title, QStringLiteral("Renteninformation %1").arg(year - 2));
        EXPECT_EQ(documents[18].title, QStringLiteral("Renteninformation %1").arg(year - 1));
        // A fixed text is enough here because the start dates all lie in 2026.
        EXPECT_EQ(documents[20].title, "Steuerbescheid 2025");
        // The same 64 days as in the May household, added through Calendar so that the expected
        // value also holds from January or March, when the change to summer time lies in between.
        const std::optional<QDateTime> expires = Calendar::adding(Calendar::Component::day, 64, row.now);
        EXPECT_EQ(documents[15].date, expires);
        EXPECT_EQ(documents[15].dateField("expires"), expires);
    }
}
