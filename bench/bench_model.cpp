// The pure computations over a large archive: the monthly payslip view, the
// certificate reconciliation and the library search per keystroke, each on
// 10,000 documents with recognised text of realistic length.
#include "kit/core/Calendar.h"
#include "kit/model/Document.h"
#include "kit/model/Payslips.h"
#include "kit/model/SearchIndex.h"
#include "kit/model/TaxReconciliation.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>

using namespace kestrovalen;

namespace {

// Sizes the archive and is also the "documents" figure that the search benchmarks report.
constexpr int documentCount = 10000;

// The single %1 takes the document's title; the amounts are the same in each payslip.
const QString payslipText = QStringLiteral(
    "Entgeltabrechnung für %1 Personalnummer 004711 Steuerklasse 1 Kinderfreibetrag 0,0 Konfession ev "
    "Krankenkasse Techniker Krankenkasse Gehalt 4.250,00 Gesamtbrutto 4.250,00 Steuer-Brutto 4.250,00 "
    "Lohnsteuer 712,33 Solidaritätszuschlag 0,00 Kirchensteuer 57,00 Krankenversicherung 347,44 "
    "Rentenversicherung 395,25 Arbeitslosenversicherung 55,25 Pflegeversicherung 72,25 Nettoverdienst 2.610,48 "
    "Überweisung 2.610,48 IBAN DE12 3456 7890 1234 5678 90 Bank Sparkasse Köln Bonn ");

// Amounts are in cents: 425000 stands for the 4.250,00 of the payslip text.
Field money(qint64 cents)
{
    return Field { FieldValue::money(cents), FieldSource::extracted, std::nullopt };
}

QList<Document> archive()
{
    // Built once, on the first call; later calls share the same list, so the benchmarks in one run
    // see identical documents. They call this before their timed loop, which keeps the building
    // out of the measurement.
    static const QList<Document> documents = [] {
        // The fixed seed repeats the same gross amounts in each run; the ids still differ.
        QRandomGenerator random(42);
        const QStringList employers { QStringLiteral("ACME Logistics GmbH"), QStringLiteral("Müller & Co. KG"),
                                      QStringLiteral("Beta Versicherungen AG") };
        QList<Document> list;
        list.reserve(documentCount);
        for (int i = 0; i < documentCount; ++i) {
            // char(i) keeps only the low byte, so the key bytes repeat every 256 documents.
            Document d { .id = QUuid::createUuid(), .fileKey = FileKey(QByteArray(32, char(i))) };
            // One hour apart. The cast comes before the multiplication because 9999 * 3600000 does
            // not fit in 32 bits.
            d.createdAt = QDateTime::fromMSecsSinceEpoch(1600000000000 + qint64(i) * 3600000, Qt::UTC);
            d.modifiedAt = d.createdAt;
            // The year advances every 36 documents and starts over after 900, so one date range is
            // filled several times. Document 40 gets 13 May 2001.
            const int year = 2000 + (i / 36) % 25;
            const int month = 1 + i % 12;
            // The day stays within 1 to 28, so it exists in every month, February included.
            d.date = Calendar::date(year, month, 1 + i % 28).value();
            // Two of three documents are payslips. As the month also follows i, the others take
            // March, June, September and December, which leaves payslips in eight months of a
            // year.
            if (i % 3 != 2) {
                d.kind = DocumentKind::payslip;
                // Even i means an odd month, so the first employer pays in odd months and the
                // second in even ones.
                d.issuer = employers[i % 2];
                d.title = QStringLiteral("Lohnabrechnung %1/%2").arg(month).arg(year);
                d.text = payslipText.arg(d.title).repeated(2);
                if (i % 17 == 0)
                    d.text += QStringLiteral(" Korrekturabrechnung");
                d.fields.insert(QStringLiteral("gross"), money(425000 + random.bounded(1000)));
                d.fields.insert(QStringLiteral("incomeTax"), money(71233));
                d.fields.insert(QStringLiteral("health"), money(34744));
                d.fields.insert(QStringLiteral("net"), money(261048));
                d.fields.insert(QStringLiteral("payout"), money(261048));
            } else {
                d.kind = i % 2 ? DocumentKind::invoice : DocumentKind::contract;
                d.issuer = employers[2];
                d.title = QStringLiteral("Rechnung %1").arg(i);
                // The number is filled in before repeating, so all twenty copies carry it.
                d.text = QStringLiteral("Rechnungsnummer %1 Gesamtbetrag 119,00 Umsatzsteuer 19,00 zahlbar bis ").arg(i)
                             .repeated(20);
                d.tags = { QStringLiteral("Haushalt") };
            }
            list.append(std::move(d));
        }
        return list;
    }();
    return documents;
}

void monthlyView(benchmark::State& state)
{
    const QList<Document> documents = archive();
    qsizetype summaries = 0;
    for (auto _ : state) {
        const Payslips::Monthly monthly = Payslips::monthly(documents);
        summaries = monthly.summaries.size();
        benchmark::DoNotOptimize(monthly);
    }
    state.counters["documents"] = documents.size();
    state.counters["summaries"] = double(summaries);
}
BENCHMARK(monthlyView)->Unit(benchmark::kMillisecond);

void reconciliation(benchmark::State& state)
{
    const QList<Document> documents = archive();
    // Kept apart from the archive. Its amounts are twelve times a payslip's: 12 * 4.250,00 gross,
    // 12 * 712,33 income tax and 12 * 347,44 health.
    Document certificate { .id = QUuid::createUuid(), .kind = DocumentKind::tax, .issuer = QStringLiteral("ACME GmbH") };
    certificate.fields.insert(QStringLiteral("form"),
                              Field { FieldValue::text(QStringLiteral("lohnsteuerbescheinigung")), FieldSource::extracted, std::nullopt });
    certificate.fields.insert(QStringLiteral("year"), Field { FieldValue::number(2010), FieldSource::extracted, std::nullopt });
    certificate.fields.insert(QStringLiteral("taxableGross"), money(5100000));
    certificate.fields.insert(QStringLiteral("incomeTax"), money(854796));
    certificate.fields.insert(QStringLiteral("health"), money(416928));
    for (auto _ : state)
        benchmark::DoNotOptimize(TaxReconciliation::make(certificate, documents));
    state.counters["documents"] = documents.size();
}
BENCHMARK(reconciliation)->Unit(benchmark::kMillisecond);

// One keystroke's search over the whole archive, folding every document's
// text anew and from an index folded once; the frame budget is 16 ms.
template <typename Search>
void keystrokes(benchmark::State& state, Search search)
{
    // The search must accept a QStringView and return a value, which DoNotOptimize keeps from
    // being dropped.
    const QString typed = QStringLiteral("müller überweisung");
    int keystroke = 0;
    QElapsedTimer timer;
    qint64 nanoseconds = 0;
    for (auto _ : state) {
        timer.start();
        // The prefix grows by one character per iteration and wraps after 18: "m", "mü", up to the
        // whole text, then "m" again. The mean therefore mixes short and long searches.
        benchmark::DoNotOptimize(search(QStringView(typed).left(1 + keystroke++ % typed.size())));
        nanoseconds += timer.nsecsElapsed();
    }
    const double milliseconds = double(nanoseconds) / 1e6 / double(state.iterations());
    state.counters["documents"] = documentCount;
    state.counters["msPerKeystroke"] = milliseconds;
    // 4 ms gives 0.25; above 1 a search outlasts the frame.
    state.counters["shareOfFrame"] = milliseconds / 16.0;
}

void searchKeystroke(benchmark::State& state)
{
    const QList<Document> documents = archive();
    keystrokes(state, [&](QStringView search) {
        // The terms are split once per keystroke, not once per document.
        const QStringList terms = Document::searchTerms(search);
        return std::count_if(documents.cbegin(), documents.cend(),
                             [&](const Document& d) { return d.matchesTerms(terms); });
    });
}
BENCHMARK(searchKeystroke)->Unit(benchmark::kMillisecond);

void indexedSearchKeystroke(benchmark::State& state)
{
    // Built outside the loop, so its cost shows only in searchIndexBuild.
    const SearchIndex index(archive());
    keystrokes(state, [&](QStringView search) { return index.matching(search).size(); });
}
BENCHMARK(indexedSearchKeystroke)->Unit(benchmark::kMillisecond);

void searchIndexBuild(benchmark::State& state)
{
    const QList<Document> documents = archive();
    // Each iteration builds a fresh index and also destroys it, so both are timed.
    for (auto _ : state)
        benchmark::DoNotOptimize(SearchIndex(documents));
    state.counters["documents"] = documentCount;
}
BENCHMARK(searchIndexBuild)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
