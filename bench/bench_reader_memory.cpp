// The memory that reading a hostile PDF takes: the application (this
// process) and its reader process at their peaks (goal: together at most
// 512 MiB). Each file is one that makes a PDF reader keep a saved graphics
// state per level of nesting: 100,000 nested q (some 400 KB), or forms that
// run one another from the page's resources. "refused" is 1 when the reader
// said "zu aufwendig" before drawing.
//
// Run on its own: a reader's peak is read from the finished child
// processes' usage, the highest of any reader this program started.
//
// A scanned book of 300 pages at 200 and at 300 dpi, read as an import
// reads it (all pages, the first drawn for the review sheet), and shown as
// the document view shows it (laid out, every page drawn on two threads):
// "peak_together_mib" is the highest sum of the resident memory of this
// process and of all its readers at one moment, sampled every 20 ms (goal:
// at most 512); "app_peak_mib" and "readers_peak_mib" are each side's own
// highest; "pages_read" must be 300.
#include "GuiApplication.h"
#include "kit/extraction/Reader.h"
#include "kit/extraction/RecognizerError.h"

#include "../tests/support/RecognitionFixtures.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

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

// Resident kilobytes of a process from its status; 0 once it is gone.
long residentKib(const QString& pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// The highest resident memory of this process, of its children together,
// and of both at one moment, while it lives.
class MemorySampler {
public:
    MemorySampler()
        : m_thread([this] {
            while (!m_stop) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        })
    {
    }
    ~MemorySampler() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    double appMib() const { return mebibytes(m_app); }
    double readersMib() const { return mebibytes(m_readers); }
    double togetherMib() const { return mebibytes(m_together); }

private:
    void sample()
    {
        const QString self = QString::number(::getpid());
        const long app = residentKib(self);
        long readers = 0;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : entries) {
            bool number = false;
            entry.toInt(&number);
            if (!number)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // The parent is the fourth field, after the name in parentheses.
            const QByteArray line = stat.readAll();
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (fields.value(1) == self.toLatin1())
                readers += residentKib(entry);
        }
        m_app = std::max(m_app, app);
        m_readers = std::max(m_readers, readers);
        m_together = std::max(m_together, app + readers);
    }

    std::atomic<bool> m_stop {false};
    long m_app = 0;
    long m_readers = 0;
    long m_together = 0;
    std::thread m_thread;
};

QStringList bookPage(int page)
{
    return {QStringLiteral("Elbtal Logistik GmbH"), QStringLiteral("Verdienstabrechnung Seite %1").arg(page + 1),
        QStringLiteral("Personalnummer 4711 Steuerklasse 1"), QStringLiteral("Gesamtbrutto 3.250,00"),
        QStringLiteral("Lohnsteuer 412,50"), QStringLiteral("Nettoverdienst 2.153,50")};
}

void report(benchmark::State& state, const QByteArray& book, const MemorySampler& sampler)
{
    state.counters["file_mib"] = double(book.size()) / (1 << 20);
    state.counters["app_peak_mib"] = sampler.appMib();
    state.counters["readers_peak_mib"] = sampler.readersMib();
    state.counters["peak_together_mib"] = sampler.togetherMib();
}

void importBook(benchmark::State& state, int dpi)
{
    bench::ensureGuiApplication("bench_reader_memory");
    const QByteArray book = test::scannedBook(300, dpi, bookPage);
    Reader::closeIdle();
    qsizetype pagesRead = 0;
    QString failure;
    MemorySampler sampler;
    for (auto _ : state) {
        try {
            const Reader::Document document
                = Reader::read(book, false, 500, 1400, QStringLiteral("Buch.pdf"), ReaderLimits {});
            pagesRead = document.reading.pagesRead;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
    }
    sampler.stop();
    if (!failure.isEmpty())
        state.SkipWithError(failure.toStdString().c_str());
    report(state, book, sampler);
    state.counters["pages_read"] = double(pagesRead);
}

void viewBook(benchmark::State& state, int dpi)
{
    bench::ensureGuiApplication("bench_reader_memory");
    const QByteArray book = test::scannedBook(300, dpi, bookPage);
    Reader::closeIdle();
    std::atomic<int> drawn = 0;
    MemorySampler sampler;
    for (auto _ : state) {
        Reader::Pages pages(book, ReaderLimits {});
        const QList<QSizeF> sizes = pages.layout();
        std::atomic<int> next = 0;
        const auto draw = [&] {
            for (int index = next++; index < sizes.size(); index = next++)
                if (!pages.page(index, 900).isNull())
                    ++drawn;
        };
        QFuture<void> other = QtConcurrent::run(draw);
        draw();
        other.waitForFinished();
    }
    sampler.stop();
    report(state, book, sampler);
    state.counters["pages_drawn"] = double(drawn);
}

void BM_ImportScannedBook200Dpi(benchmark::State& state)
{
    importBook(state, 200);
}
BENCHMARK(BM_ImportScannedBook200Dpi)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ImportScannedBook300Dpi(benchmark::State& state)
{
    importBook(state, 300);
}
BENCHMARK(BM_ImportScannedBook300Dpi)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ViewScannedBook300Dpi(benchmark::State& state)
{
    viewBook(state, 300);
}
BENCHMARK(BM_ViewScannedBook300Dpi)->Unit(benchmark::kSecond)->Iterations(1);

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
