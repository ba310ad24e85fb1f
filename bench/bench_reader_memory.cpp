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
// the document view shows it (laid out, every page drawn on two threads).
// The books are made once, by a process of their own, and kept beside this
// program in bench-books/, so that making them counts in no measurement.
// "peak_together_mib" is the highest sum of the resident memory of this
// process and of every process below it (the readers' template and the
// readers forked from it) at one moment, sampled every 25 ms (goal: at most
// 512); "peak_together_pss_mib" the same with each process's proportional
// share, which counts the pages that readers share with their template
// once; "app_peak_mib" and "readers_peak_mib" are each side's own highest
// resident memory; "pages_read" must be 300.
#include "GuiApplication.h"
#include "RunBenchmarks.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/reader/Reader.h"

#include "../tests/support/RecognitionFixtures.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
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

// A field of a file under /proc (a line "Name: value kB") in kilobytes;
// none when the process is gone or does not let itself be read.
std::optional<long> procKib(const QString& path, const QByteArray& field)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLong();
    return std::nullopt;
}

// Each process's parent, by its number.
std::map<long, long> parents()
{
    std::map<long, long> parent;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const long pid = entry.toLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // The parent is the fourth field, after the name in parentheses.
        const QByteArray line = stat.readAll();
        parent[pid] = line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLong();
    }
    return parent;
}

// The memory of this process and of all it started, readers forked from a
// template included (the template's children), at their highest while it
// lives. Resident memory counts pages that a reader shares with its
// template (libraries, the recognition engine's data) in each of them; the
// proportional share (PSS) counts them once, as the system must hold them.
class MemorySampler {
public:
    MemorySampler()
        : m_thread([this] {
            while (!m_stop) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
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
    double togetherPssMib() const { return mebibytes(m_togetherPss); }
    int processesMost() const { return m_processes; }

private:
    void sample()
    {
        const long self = ::getpid();
        const std::map<long, long> parent = parents();
        const auto descends = [&](long pid) {
            for (int up = 0; up < 16 && pid > 1; ++up) {
                const auto found = parent.find(pid);
                if (found == parent.end())
                    return false;
                pid = found->second;
                if (pid == self)
                    return true;
            }
            return false;
        };
        long app = 0;
        long readers = 0;
        long pss = 0;
        int processes = 0;
        for (const auto& [pid, ignored] : parent) {
            if (pid != self && !descends(pid))
                continue;
            const QString folder = QStringLiteral("/proc/%1/").arg(pid);
            const long resident = procKib(folder + QStringLiteral("status"), "VmRSS:").value_or(0);
            // A process that hides its map counts whole.
            pss += procKib(folder + QStringLiteral("smaps_rollup"), "Pss:").value_or(resident);
            (pid == self ? app : readers) += resident;
            ++processes;
        }
        m_app = std::max(m_app, app);
        m_readers = std::max(m_readers, readers);
        m_together = std::max(m_together, app + readers);
        m_togetherPss = std::max(m_togetherPss, pss);
        m_processes = std::max(m_processes, processes);
    }

    std::atomic<bool> m_stop {false};
    long m_app = 0;
    long m_readers = 0;
    long m_together = 0;
    long m_togetherPss = 0;
    int m_processes = 0;
    std::thread m_thread;
};

QStringList bookPage(int page)
{
    return {QStringLiteral("Elbtal Logistik GmbH"), QStringLiteral("Verdienstabrechnung Seite %1").arg(page + 1),
        QStringLiteral("Personalnummer 4711 Steuerklasse 1"), QStringLiteral("Gesamtbrutto 3.250,00"),
        QStringLiteral("Lohnsteuer 412,50"), QStringLiteral("Nettoverdienst 2.153,50")};
}

constexpr int kBookPages = 300;
constexpr char kMakeBook[] = "--make-book";

// The scanned book at `dpi`, made once by a process of its own and kept
// beside this program: making it takes memory that an import does not.
QByteArray scannedBook(int dpi)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/bench-books");
    const QString path = folder + QStringLiteral("/scanned-book-%1-pages-%2-dpi.pdf").arg(kBookPages).arg(dpi);
    if (!QFile::exists(path)) {
        QDir().mkpath(folder);
        QProcess::execute(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kMakeBook), QString::number(dpi), path});
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int makeBook(int dpi, const QString& path)
{
    bench::ensureGuiApplication("bench_reader_memory");
    QSaveFile file(path);
    const QByteArray book = test::scannedBook(kBookPages, dpi, bookPage);
    if (book.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(book) != book.size() || !file.commit())
        return 1;
    return 0;
}

void report(benchmark::State& state, const QByteArray& book, const MemorySampler& sampler)
{
    state.counters["file_mib"] = double(book.size()) / (1 << 20);
    state.counters["app_peak_mib"] = sampler.appMib();
    state.counters["readers_peak_mib"] = sampler.readersMib();
    state.counters["peak_together_mib"] = sampler.togetherMib();
    state.counters["peak_together_pss_mib"] = sampler.togetherPssMib();
    state.counters["processes"] = sampler.processesMost();
}

// The scanned book at `dpi`, with no reader left from before; empty, and
// the benchmark skipped, when it could not be made.
QByteArray bookToMeasure(benchmark::State& state, int dpi)
{
    bench::ensureGuiApplication("bench_reader_memory");
    const QByteArray book = scannedBook(dpi);
    if (book.isEmpty())
        state.SkipWithError("the book was not made");
    Reader::closeIdle();
    return book;
}

void importBook(benchmark::State& state, int dpi)
{
    const QByteArray book = bookToMeasure(state, dpi);
    if (book.isEmpty())
        return;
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
    const QByteArray book = bookToMeasure(state, dpi);
    if (book.isEmpty())
        return;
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

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], kMakeBook) == 0)
        return makeBook(std::atoi(argv[2]), QString::fromLocal8Bit(argv[3]));
    return bench::runBenchmarks(argc, argv);
}
