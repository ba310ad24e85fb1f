// Reading recognised payslips and forms: field-level accuracy over the
// synthetic fixtures and the time per page. Recognition itself is measured
// elsewhere; this part should stay negligible beside it (goal: < 5 ms a page).
//
// BM_PrintedPayslips reads the printed layouts of tests/fixtures/payslips/layouts
// end to end, as an import does: once as PDFs with their text, once as 200-dpi
// scans through the real recogniser. It reports the share of payslip fields
// right, missing and wrong (a value where the page has none counts as wrong,
// and as "invented") and lists every wrong value. Goals: right >= 0.98 on text
// PDFs, >= 0.95 on scans, invented = 0.

#include "GuiApplication.h"
#include "../tests/support/PayslipFixtures.h"

#include "kit/extraction/BatchSplitter.h"
#include "kit/extraction/FormReader.h"
#include "kit/extraction/Money.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/Period.h"
#include "kit/extraction/TextRecognizer.h"

#include <QGuiApplication>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <utility>

using namespace kestrovalen;

namespace {

const QList<test::FixtureDocument>& fixtures()
{
    // The build names the folder: __FILE__ may be relative to the build.
    static const QList<test::FixtureDocument> documents =
        test::readFixtureDocuments(QStringLiteral(KESTROVALEN_FIXTURES "/payslips"));
    return documents;
}

qint64 pageCount(const QList<TextLine>& lines)
{
    qint64 pages = 0;
    for (const TextLine& line : lines)
        pages = std::max(pages, line.page + 1);
    return pages;
}

qint64 pagesOf(bool payslips)
{
    qint64 pages = 0;
    for (const test::FixtureDocument& document : fixtures()) {
        if (document.isPayslip() == payslips)
            pages += pageCount(document.lines);
    }
    return pages;
}

struct Tally {
    int right = 0;
    int all = 0;
    void count(bool ok)
    {
        right += ok ? 1 : 0;
        ++all;
    }
    double ratio() const { return all ? double(right) / all : 0; }
};

// Every payslip field counts, an amount rightly left empty included.
Tally payslipAccuracy(bool withLearned)
{
    Tally tally;
    for (const test::FixtureDocument& document : fixtures()) {
        if (!document.isPayslip())
            continue;
        const auto result =
            PayslipExtractor(withLearned ? document.learned() : PayslipExtractor::Learned{}).extract(document.lines);
        const QJsonObject values = document.expected.value(QStringLiteral("values")).toObject();
        for (const PayslipField field : PayslipField::allCases()) {
            const bool expected = values.contains(field.rawValue());
            const bool found = result.values.contains(field);
            tally.count(expected == found
                        && (!found || result.values.value(field).cents == qint64(values.value(field.rawValue()).toDouble())));
        }
    }
    return tally;
}

Tally periodAndEmployerAccuracy()
{
    Tally tally;
    for (const test::FixtureDocument& document : fixtures()) {
        if (!document.isPayslip())
            continue;
        const std::optional<QDateTime> period = Period::find(document.lines);
        tally.count(period
                    && period->toTimeZone(QTimeZone("Europe/Berlin")).toString(QStringLiteral("yyyy-MM"))
                        == document.expected.value(QStringLiteral("period")).toString());
        tally.count(PayslipExtractor::employer(document.lines)
                    == document.expected.value(QStringLiteral("employer")).toString());
    }
    return tally;
}

// Form values, title, date and issuer each count as one field.
Tally formAccuracy()
{
    Tally tally;
    for (const test::FixtureDocument& document : fixtures()) {
        if (document.isPayslip())
            continue;
        const std::optional<FormReading> reading = FormReader::read(document.lines);
        const QJsonObject fields = document.expected.value(QStringLiteral("fields")).toObject();
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            tally.count(reading && reading->fields.contains(it.key())
                        && test::fixtureText(reading->fields.value(it.key()).value) == test::fixtureText(it.value()));
        }
        tally.count(reading && reading->title == document.expected.value(QStringLiteral("title")).toString());
        tally.count(reading
                    && reading->issuer.value_or(QString())
                        == document.expected.value(QStringLiteral("issuer")).toString());
        tally.count(reading
                    && (reading->date ? test::berlinDay(*reading->date) : QString())
                        == document.expected.value(QStringLiteral("date")).toString());
    }
    return tally;
}

// As an import does it: once without labels to learn the employer, once with
// that employer's labels.
void BM_PayslipExtraction(benchmark::State& state)
{
    for (auto _ : state) {
        for (const test::FixtureDocument& document : fixtures()) {
            if (!document.isPayslip())
                continue;
            const auto first = PayslipExtractor().extract(document.lines);
            benchmark::DoNotOptimize(first.employer);
            const auto second = PayslipExtractor(document.learned()).extract(document.lines);
            benchmark::DoNotOptimize(second.values);
        }
    }
    const Tally learned = payslipAccuracy(true);
    const Tally unlearned = payslipAccuracy(false);
    const Tally heads = periodAndEmployerAccuracy();
    state.counters["pages"] = double(pagesOf(true));
    state.counters["fields"] = learned.all;
    state.counters["field_accuracy"] = learned.ratio();
    state.counters["field_accuracy_unlearned"] = unlearned.ratio();
    state.counters["period_employer_accuracy"] = heads.ratio();
    state.counters["time_per_page"] = benchmark::Counter(double(pagesOf(true)),
                                                       benchmark::Counter::kIsIterationInvariantRate
                                                           | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PayslipExtraction)->Unit(benchmark::kMillisecond);

void BM_FormReading(benchmark::State& state)
{
    for (auto _ : state) {
        for (const test::FixtureDocument& document : fixtures()) {
            if (!document.isPayslip())
                benchmark::DoNotOptimize(FormReader::read(document.lines));
        }
    }
    const Tally tally = formAccuracy();
    state.counters["pages"] = double(pagesOf(false));
    state.counters["fields"] = tally.all;
    state.counters["field_accuracy"] = tally.ratio();
    state.counters["time_per_page"] = benchmark::Counter(double(pagesOf(false)),
                                                       benchmark::Counter::kIsIterationInvariantRate
                                                           | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FormReading)->Unit(benchmark::kMillisecond);

const QList<test::FixtureLayout>& layouts()
{
    static const QList<test::FixtureLayout> all =
        test::readFixtureLayouts(QStringLiteral(KESTROVALEN_FIXTURES "/payslips/layouts"));
    return all;
}

struct FieldTally {
    int right = 0;
    int missing = 0;
    int wrong = 0;
    int invented = 0;
    int all = 0;
    QStringList wrongValues;
};

QString centsText(const std::optional<qint64>& cents)
{
    return cents ? Money::format(*cents, false) : QStringLiteral("nichts");
}

// Reads every layout from its PDF (with text, or scanned) as a first import
// from a new employer does: no labels are learned yet.
FieldTally readLayouts(const QList<QByteArray>& pdfs)
{
    FieldTally tally;
    for (qsizetype i = 0; i < layouts().size(); ++i) {
        const test::FixtureLayout& layout = layouts()[i];
        const auto result = PayslipExtractor().extract(TextRecognizer::lines(pdfs[i]));
        for (const test::FieldCheck& check :
             test::checkFields(result, layout.expected.value(QStringLiteral("values")).toObject())) {
            ++tally.all;
            tally.right += check.right() ? 1 : 0;
            tally.missing += check.missing() ? 1 : 0;
            tally.invented += check.invented() ? 1 : 0;
            if (check.wrong()) {
                ++tally.wrong;
                tally.wrongValues.append(QStringLiteral("%1 %2: Seite %3, gelesen %4")
                                             .arg(layout.name, check.field.rawValue(), centsText(check.expected),
                                                  centsText(check.found)));
            }
        }
    }
    return tally;
}

void BM_PrintedPayslips(benchmark::State& state, bool scans)
{
    bench::ensureGuiApplication("bench_extraction");
    QList<QByteArray> pdfs;
    qint64 pages = 0;
    for (const test::FixtureLayout& layout : layouts()) {
        pdfs.append(scans ? layout.scan() : layout.pdf());
        pages += layout.pages.size();
    }
    FieldTally tally;
    for (auto _ : state)
        tally = readLayouts(pdfs);
    state.counters["layouts"] = double(layouts().size());
    state.counters["fields"] = tally.all;
    state.counters["right"] = tally.all ? double(tally.right) / tally.all : 0;
    state.counters["missing"] = tally.all ? double(tally.missing) / tally.all : 0;
    state.counters["wrong"] = tally.all ? double(tally.wrong) / tally.all : 0;
    state.counters["invented"] = tally.invented;
    state.counters["time_per_page"] = benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate
                                                                            | benchmark::Counter::kInvert);
    // The library runs this body more than once while it settles the
    // iteration count; the list is the same each time.
    static bool listed[2] = {false, false};
    if (!std::exchange(listed[scans], true)) {
        for (const QString& line : tally.wrongValues)
            std::fprintf(stderr, "%s falsch: %s\n", scans ? "Scan" : "Text-PDF", qPrintable(line));
    }
}
BENCHMARK_CAPTURE(BM_PrintedPayslips, text_pdf, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PrintedPayslips, scan_200dpi, true)->Unit(benchmark::kMillisecond)->Iterations(1);

// Splitting a batch of every fixture page, as the scan sheet recomputes it.
void BM_BatchSplitting(benchmark::State& state)
{
    QList<ScanPage> pages;
    for (const test::FixtureDocument& document : fixtures()) {
        for (qint64 page = 0; page < pageCount(document.lines); ++page) {
            QList<TextLine> lines;
            for (const TextLine& line : document.lines) {
                if (line.page == page)
                    lines.append(TextLine{line.text, 0, line.x, line.y, line.width, line.height});
            }
            pages.append(ScanPage(QUuid::createUuid(), {}, {}, 2480, 3508, 300, lines, false));
        }
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(BatchSplitter::documents(pages, {}, {}));
    state.counters["documents"] = double(BatchSplitter::documents(pages, {}, {}).size());
    state.counters["time_per_page"] = benchmark::Counter(double(pages.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate
                                                           | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchSplitting)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
