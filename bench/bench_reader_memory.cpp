// The memory that reading a hostile PDF takes: the application (this
// process) and its reader process at their peaks (goal: together at most
// 512 MiB). Each file is one that makes a PDF reader keep a saved graphics
// state per level of nesting: 100,000 nested q (some 400 KB), or forms that
// run one another from the page's resources. "refused" is 1 when the reader
// said "zu aufwendig" before drawing.
//
// Run on its own: a reader's peak is read from the finished child
// processes' usage, the highest of any reader this program started.
#include "GuiApplication.h"
#include "kit/extraction/Reader.h"
#include "kit/extraction/RecognizerError.h"

#include "../tests/support/RecognitionFixtures.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

using namespace kestrovalen;

namespace {

QByteArray stream(const QByteArray& dictionary, const QByteArray& data)
{
    return "<< " + dictionary + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

const QByteArray kText = "BT /F1 12 Tf 72 760 Td (Kontoauszug) Tj ET\n";

// A page whose content nests `depth` states, and then draws nothing: the
// reader draws it to recognise it.
QByteArray nestedPdf(int depth)
{
    return test::objectsPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
        stream({}, QByteArray("q\r\n ").repeated(depth))});
}

// `forms` forms in the page's resources, each nesting `depth` states around
// running the next.
QByteArray formChainPdf(int forms, int depth)
{
    QByteArray names;
    for (int form = 0; form < forms; ++form)
        names += "/Fm" + QByteArray::number(form) + ' ' + QByteArray::number(form + 5) + " 0 R ";
    QList<QByteArray> objects {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << " + names
            + ">> >> /Contents 4 0 R >>",
        stream({}, "/Fm0 Do")};
    for (int form = 0; form < forms; ++form) {
        const QByteArray next = form + 1 < forms ? "/Fm" + QByteArray::number(form + 1) + " Do " : "";
        objects << stream("/Type /XObject /Subtype /Form /BBox [0 0 595 842]",
            QByteArray("q ").repeated(depth) + next + QByteArray("Q ").repeated(depth));
    }
    return test::objectsPdf(objects);
}

double mebibytes(long kilobytes)
{
    return double(kilobytes) / 1024;
}

void measure(benchmark::State& state, const QByteArray& pdf)
{
    bench::ensureGuiApplication("bench_reader_memory");
    bool refused = false;
    for (auto _ : state) {
        try {
            (void)Reader::read(pdf, false, 0, 0, QStringLiteral("Ebenen.pdf"), ReaderLimits {});
        } catch (const RecognizerError& error) {
            refused = error.errorCase() == RecognizerError::Case::tooComplex;
        }
        Reader::closeIdle();
    }
    rusage self {};
    rusage readers {};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &readers);
    state.counters["file_kib"] = double(pdf.size()) / 1024;
    state.counters["app_mib"] = mebibytes(self.ru_maxrss);
    state.counters["reader_mib"] = mebibytes(readers.ru_maxrss);
    state.counters["together_mib"] = mebibytes(self.ru_maxrss + readers.ru_maxrss);
    state.counters["refused"] = refused ? 1 : 0;
}

void BM_NestedStates(benchmark::State& state)
{
    measure(state, nestedPdf(100000));
}
BENCHMARK(BM_NestedStates)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FormsRunningOneAnother(benchmark::State& state)
{
    measure(state, formChainPdf(21, 4000));
}
BENCHMARK(BM_FormsRunningOneAnother)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
