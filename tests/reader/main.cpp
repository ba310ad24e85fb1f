// The reader for tests: the real one, except for files that start (or end)
// with a marker, on which it misbehaves as a reader may on a hostile file, or
// reports what its confinement lets it do.
#include "ThreadBomb.h"

#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/TextRecognizer.h"
#include "kit/reader/ReaderLaunch_p.h"
#include "kit/reader/ReaderProtocol_p.h"
#include "kit/reader/ReaderService.h"

#include <QList>

#include <QImage>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using kestrovalen::TextLine;
using kestrovalen::detail::reader::Answer;
using kestrovalen::detail::reader::Request;

// A System V segment of 64 MiB, which would outlive every process; removed
// at once where it was made.
bool madeSharedMemory()
{
    const int segment = ::shmget(IPC_PRIVATE, size_t(64) << 20, IPC_CREAT | 0600);
    if (segment >= 0)
        ::shmctl(segment, IPC_RMID, nullptr);
    return segment >= 0;
}

// "READER-PROBE\n<a path to write>\n<a path to read>\n": one line for each
// thing a taken-over reader would try, "<what>: verwehrt" where it failed;
// then the names of its environment and its hard limits.
Answer probe(const QByteArray& bytes)
{
    const QList<QByteArray> paths = bytes.split('\n');
    const QByteArray toWrite = paths.value(1);
    const QByteArray toRead = paths.value(2);
    QList<TextLine> lines;
    const auto note = [&](const char* what, bool done) {
        lines << TextLine {QStringLiteral("%1: %2").arg(QLatin1String(what), done ? "geschafft" : "verwehrt")};
    };
    const auto opened = [](int descriptor) {
        if (descriptor >= 0)
            ::close(descriptor);
        return descriptor >= 0;
    };
    note("unix socket", opened(::socket(AF_UNIX, SOCK_STREAM, 0)));
    int pair[2];
    note("socket pair", ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    note("tcp socket", opened(::socket(AF_INET, SOCK_STREAM, 0)));
    note("write file", opened(::open(toWrite.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600)));
    note("read user file", opened(::open(toRead.constData(), O_RDONLY)));
    const pid_t child = ::fork();
    if (child == 0)
        _exit(0);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    note("new process", child > 0);
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    note("exec", ::execve("/bin/true", argv, environ) == 0);
    note("ptrace", ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0);
    note("signal application", ::kill(::getppid(), 0) == 0);
    note("sysv shared memory", madeSharedMemory());

    QStringList names;
    for (char** entry = environ; *entry; ++entry)
        names << QString::fromLocal8Bit(*entry).section(QLatin1Char('='), 0, 0);
    lines << TextLine {QStringLiteral("environment: ") + names.join(QLatin1Char(','))};
    for (const auto& [name, resource] : {std::pair("DATA", RLIMIT_DATA), {"AS", RLIMIT_AS}, {"CPU", RLIMIT_CPU},
             {"CORE", RLIMIT_CORE}, {"FSIZE", RLIMIT_FSIZE}, {"NPROC", RLIMIT_NPROC}}) {
        rlimit limit {};
        ::getrlimit(resource, &limit);
        lines << TextLine {QStringLiteral("%1: %2").arg(QLatin1String(name)).arg(
            limit.rlim_max == RLIM_INFINITY ? QStringLiteral("unbegrenzt") : QString::number(limit.rlim_max))};
    }
    Answer answer;
    answer.pageCount = 1;
    answer.pagesRead = 1;
    answer.lines = lines;
    return answer;
}

// "READER-SEARCH\n<bytes, each XOR 0x5A>": whether this reader's writable
// memory holds the bytes, as they are or as UTF-16, and how much writable
// memory it shares with other processes. They are compared as they are
// decoded, so that no plain copy of them is made here; with
// "READER-SEARCH-PLANTED" one is planted first, to show the search finds it.
// Whether `coded` (each byte XOR 0x5A) is at `at`, as bytes or, with
// `step` 2, as UTF-16. Reads memory the sanitizer may hold poisoned (freed
// blocks, red zones).
__attribute__((no_sanitize("address"))) bool codedAt(const char* at, const char* last, const char* coded, qsizetype size, int step)
{
    if (last - at < size * step)
        return false;
    for (qsizetype i = 0; i < size; ++i) {
        if (at[i * step] != char(coded[i] ^ 0x5A))
            return false;
        for (int zero = 1; zero < step; ++zero)
            if (at[i * step + zero] != 0)
                return false;
    }
    return true;
}

__attribute__((no_sanitize("address"))) bool holds(const char* first, const char* last, const QByteArray& coded)
{
    if (coded.isEmpty())
        return false;
    const char* const bytes = coded.constData();
    const qsizetype size = coded.size();
    const char lead = char(bytes[0] ^ 0x5A);
    for (const char* at = first; at < last; ++at)
        if (*at == lead && (codedAt(at, last, bytes, size, 1) || codedAt(at, last, bytes, size, 2)))
            return true;
    return false;
}

Answer search(const QByteArray& bytes)
{
    const qsizetype newline = bytes.indexOf('\n');
    const QByteArray coded = bytes.mid(newline + 1);
    std::vector<char> planted;
    if (bytes.startsWith("READER-SEARCH-PLANTED")) {
        for (const char c : coded)
            planted.push_back(char(c ^ 0x5A));
    }
    bool found = false;
    int shared = 0;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    char line[512];
    while (maps && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0;
        unsigned long end = 0;
        unsigned long offset = 0;
        unsigned long inode = 0;
        char permissions[5] = {};
        char device[16] = {};
        // Private writable memory not backed by a file (heap, stacks, the
        // allocator's blocks); a sanitizer's shadow is terabytes, and holds
        // no bytes of anything.
        if (std::sscanf(line, "%lx-%lx %4s %lx %15s %lu", &start, &end, permissions, &offset, device, &inode) != 6)
            continue;
        if (permissions[1] == 'w' && permissions[3] == 's')
            ++shared;
        if (found || permissions[0] != 'r' || permissions[1] != 'w' || permissions[3] != 'p' || inode != 0
            || end - start > (1UL << 30))
            continue;
        found = holds(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(end), coded);
    }
    if (maps)
        std::fclose(maps);
    Answer answer;
    answer.pageCount = 1;
    answer.pagesRead = 1;
    answer.lines << TextLine {found ? QStringLiteral("gefunden") : QStringLiteral("nicht gefunden")};
    answer.lines << TextLine {QStringLiteral("geteilt beschreibbar: %1").arg(shared)};
    if (!planted.empty()) {
        volatile char kept = planted.front();
        (void)kept;
    }
    return answer;
}

int noteLibrary(dl_phdr_info* info, size_t, void* data)
{
    auto* wanted = static_cast<std::pair<QByteArray, bool>*>(data);
    wanted->second = wanted->second || QByteArray(info->dlpi_name).contains(wanted->first);
    return 0;
}

// "READER-LOADED\n<part of a library's name>": whether such a library is loaded.
Answer loaded(const QByteArray& bytes)
{
    std::pair<QByteArray, bool> wanted {bytes.mid(bytes.indexOf('\n') + 1), false};
    dl_iterate_phdr(noteLibrary, &wanted);
    Answer answer;
    answer.pageCount = 1;
    answer.pagesRead = 1;
    answer.lines << TextLine {wanted.second ? QStringLiteral("geladen") : QStringLiteral("nicht geladen")};
    return answer;
}

// The threads this process has now.
QByteArray threadCount()
{
    int descriptor = -1;
    do
        descriptor = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return "? (" + QByteArray(std::strerror(errno)) + ")";
    QByteArray status;
    char piece[4096];
    for (;;) {
        const ssize_t got = ::read(descriptor, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        status.append(piece, got);
    }
    ::close(descriptor);
    const qsizetype at = status.indexOf("\nThreads:");
    return at < 0 ? "? (" + status.left(200) + ")" : status.mid(at + 10, status.indexOf('\n', at + 1) - at - 10).trimmed();
}

// "<marker>\n<a PDF>": the PDF's lines as the reader reads them.
Answer linesAfterMarker(const QByteArray& bytes)
{
    Answer answer;
    const kestrovalen::TextRecognizer::Reading reading
        = kestrovalen::TextRecognizer::read(bytes.mid(bytes.indexOf('\n') + 1), 0, kestrovalen::ReadingBudget());
    answer.pageCount = int(reading.pageCount);
    answer.pagesRead = int(reading.pagesRead);
    answer.lines = reading.lines;
    return answer;
}

// "READER-THREADS\n<a PDF>": the PDF's lines as the reader reads them, then
// "threads: <n>", the threads this reader has now. A pool's workers stay
// for half a minute after their work, so that they are counted as well.
Answer threads(const QByteArray& bytes)
{
    Answer answer = linesAfterMarker(bytes);
    answer.lines << TextLine {QStringLiteral("threads: ") + QString::fromLatin1(threadCount())};
    return answer;
}

// "READER-THREAD-BOMB": as many threads as the reader can start, up to
// 256, each waiting for good; "threads: <n>", the threads it then has.
Answer threadBomb()
{
    (void)startThreadBomb();
    Answer answer;
    answer.pageCount = 1;
    answer.pagesRead = 1;
    answer.lines << TextLine {QStringLiteral("threads: ") + QString::fromLatin1(threadCount())};
    return answer;
}

// "READER-FULL…", read: answered with all the request allows, as a reader
// taken over would to fill the application: the PDF the file's bytes may
// make, its pages' text, the largest first page, of noise, which packs worst.
Answer full(const Request& request)
{
    using namespace kestrovalen::detail::reader;
    const Expected expected = expectedFor(request, std::numeric_limits<qint64>::max());
    Answer answer;
    answer.pageCount = expected.firstPage + expected.pages;
    answer.pagesRead = expected.pages;
    answer.pdf = "%PDF-" + QByteArray(expected.pdfBytes - 5, ' ');
    // Its pages share the text the request allows, as the application holds it.
    const qint64 length = (request.textBytes / std::max<qint64>(1, expected.pages) - TextLine::heldBytes(0)) / 4;
    for (qint64 page = expected.firstPage; length >= 0 && page < answer.pageCount; ++page)
        answer.lines << TextLine {QString(length, QLatin1Char('x')), page, 0, 0, 1, 1};
    if (expected.imageWidth > 0) {
        QImage noise(expected.imageWidth, int(expected.imagePixels / expected.imageWidth), QImage::Format_RGB32);
        auto* pixels = reinterpret_cast<quint32*>(noise.bits());
        quint32 seed = 1;
        for (qsizetype i = 0; i < noise.sizeInBytes() / 4; ++i)
            pixels[i] = seed = seed * 1664525u + 1013904223u;
        answer.image = noise;
    }
    return answer;
}

// "READER-LONG…", read: a document of 500 pages, whatever the file is, of
// which each page holds a megabyte of text as the application holds it,
// answered as the reader of a long document of much text answers: the
// whole pages that fit in what the answer may bring. With
// "READER-LONG-PAST-<n>", the range from page n on brings a line more.
Answer longDocument(const Request& request)
{
    constexpr qint64 kPageText = qint64(1) << 20;
    Answer answer;
    answer.pageCount = 500;
    const qint64 asked = std::min<qint64>(request.maxPages, answer.pageCount - request.firstPage);
    answer.pagesRead = std::min(asked, request.textBytes / kPageText);
    answer.textCut = answer.pagesRead < asked;
    const QString page((kPageText - TextLine::heldBytes(0)) / 4, QLatin1Char('x'));
    for (qint64 read = 0; read < answer.pagesRead; ++read)
        answer.lines << TextLine {page, request.firstPage + read, 0, 0, 1, 1};
    const QList<QByteArray> marker = request.bytes.left(request.bytes.indexOf('\n')).split('-');
    if (marker.size() == 4 && marker[2] == "PAST" && request.firstPage >= marker[3].toInt())
        answer.lines << TextLine {QStringLiteral("eine Zeile zu viel"), request.firstPage, 0, 0, 1, 1};
    return answer;
}

// "READER-PART", read: the first of three pages, of more text than the
// answer may bring, read in part.
Answer firstPageInPart()
{
    Answer answer;
    answer.pageCount = 3;
    answer.textCut = true;
    answer.lines << TextLine {QStringLiteral("Anfang der ersten Seite"), 0, 0, 0, 1, 1};
    return answer;
}

// Set in a template, and so in each reader forked from it.
bool forkedFromTemplate = false;

// Set when a test lets a gated reader go on.
volatile sig_atomic_t gateOpen = 0;

// Set by a document that ends with one of the markers: the reader then
// hangs or crashes on drawing its second page, and on nothing else of it.
bool hangsOnSecondPage = false;
bool crashesOnSecondPage = false;

std::optional<Answer> misbehave(const Request& request)
{
    using kestrovalen::detail::reader::Kind;
    const QByteArray& bytes = request.bytes;
    if (bytes.startsWith("READER-PROBE"))
        return probe(bytes);
    if (bytes.startsWith("READER-SEARCH"))
        return search(bytes);
    if (bytes.startsWith("READER-LOADED"))
        return loaded(bytes);
    if (bytes.startsWith("READER-THREADS"))
        return threads(bytes);
    if (bytes.startsWith("READER-FULL") && request.kind == Kind::read)
        return full(request);
    if (bytes.startsWith("READER-LONG") && request.kind == Kind::read)
        return longDocument(request);
    if (bytes.startsWith("READER-PART") && request.kind == Kind::read)
        return firstPageInPart();
    // "READER-FORKED-HANGS\n<a PDF>": hangs in a reader forked from a
    // template; one started on its own reads the PDF.
    if (bytes.startsWith("READER-FORKED-HANGS")) {
        while (forkedFromTemplate)
            ::pause();
        return linesAfterMarker(bytes);
    }
    // "%READER-HANG-RANGE-2" at a PDF's end: its first pages are read as any
    // PDF's, and the reader asked for the pages after them hangs, as one on
    // a long book that takes long.
    if (request.kind == Kind::read && request.firstPage > 0 && bytes.right(32).contains("%READER-HANG-RANGE-2")) {
        for (;;)
            ::pause();
    }
    if (!bytes.isEmpty()) {
        hangsOnSecondPage = bytes.right(32).contains("%READER-HANG-PAGE-2");
        crashesOnSecondPage = bytes.right(32).contains("%READER-CRASH-PAGE-2");
    }
    if (request.page == 1 && (request.kind == Kind::render || request.kind == Kind::thumbnail)) {
        if (crashesOnSecondPage)
            std::raise(SIGSEGV);
        while (hangsOnSecondPage)
            ::pause();
    }
    if (bytes.startsWith("READER-HANG")) {
        // Blocks for good, as a loop that never asks whether to stop; named
        // so that a test finds it among the processes.
        ::prctl(PR_SET_NAME, "hangs");
        for (;;)
            ::pause();
    }
    // "READER-GATE\n<a PDF>", read: named "gated", the reader waits until
    // a test lets it go on (SIGUSR1), then reads the PDF, as a reader of a
    // file that takes as long as the test wants. The signal is taken only
    // once it is named: one sent before waits for it.
    if (bytes.startsWith("READER-GATE") && request.kind == Kind::read) {
        sigset_t gate;
        sigemptyset(&gate);
        sigaddset(&gate, SIGUSR1);
        sigset_t before;
        ::sigprocmask(SIG_BLOCK, &gate, &before);
        struct sigaction opens {};
        opens.sa_handler = [](int) { gateOpen = 1; };
        ::sigaction(SIGUSR1, &opens, nullptr);
        ::prctl(PR_SET_NAME, "gated");
        sigdelset(&before, SIGUSR1);
        while (!gateOpen)
            ::sigsuspend(&before);
        return linesAfterMarker(bytes);
    }
    if (bytes.startsWith("READER-SPIN")) {
        std::atomic<quint64> spin = 0;
        for (;;)
            spin.fetch_add(1, std::memory_order_relaxed);
    }
    if (bytes.startsWith("READER-CRASH"))
        std::raise(SIGSEGV);
    // Ended from outside, as by the system running out of memory.
    if (bytes.startsWith("READER-KILLED"))
        std::raise(SIGKILL);
    if (bytes.startsWith("READER-THREAD-BOMB"))
        return threadBomb();
    if (bytes.startsWith("READER-HOG")) {
        // Address space runs out long before the processor time does.
        std::vector<char*> held;
        for (;;) {
            held.push_back(new char[64 << 20]);
            held.back()[0] = 1;
        }
    }
    if (bytes.startsWith("READER-GARBLE")) {
        const char nonsense[] = "\x05\0\0\0\x03garbl";
        (void)::write(STDOUT_FILENO, nonsense, sizeof nonsense - 1);
        for (;;)
            ::pause();
    }
    // Answers, then ends as it waits for the next request, as a reader
    // ended while idle does.
    if (bytes.startsWith("READER-IDLE-EXIT")) {
        const int nothing = ::open("/dev/null", O_RDONLY);
        ::dup2(nothing, STDIN_FILENO);
    }
    return std::nullopt;
}

} // namespace

// Started as a template with "bomb" after its argument: it forks and starts
// threads as often as it can, as a template taken over would, then serves.
// What it forked is named "bomb", waits for good, and ends with it.
void templateBomb()
{
    for (int forks = 0; forks < 64; ++forks) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_NAME, "bomb");
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;)
                ::pause();
        }
        if (child < 0)
            break;
    }
    (void)startThreadBomb();
}

// A reader forked by a template taken over, on the pipes of one request: it
// takes the request in and starts as many threads as it can, trying again a
// while after each refusal, up to 256, then answers with the threads it has.
[[noreturn]] void answerWithThreads()
{
    using namespace kestrovalen::detail::reader;
    if (!readFrame(STDIN_FILENO) || !writeFrame(STDOUT_FILENO, FrameType::accepted, QByteArray()))
        _exit(1);
    int started = 0;
    for (int refused = 0; started < 256 && refused < 50;) {
        if (startThreadBomb(1) == 1) {
            ++started;
        } else {
            ++refused;
            ::usleep(5000);
        }
    }
    Answer answer;
    answer.pageCount = 1;
    answer.pagesRead = 1;
    answer.lines << TextLine {QStringLiteral("threads: ") + QString::fromLatin1(threadCount())};
    if (!writeFrame(STDOUT_FILENO, FrameType::answer, encode(answer)))
        _exit(1);
    while (readFrame(STDIN_FILENO)) {
    }
    _exit(0);
}

// Started as a template with "unhanded", "unreaped" or "liar" after its
// argument, it serves the application's requests itself, as a template
// taken over would. "unhanded": it forks for each request, hands over
// nothing and says it forked none, and what it forked starts as many threads
// as it can and waits; "unreaped" the same, but it reaps none of them once
// they ended. "liar": it forks a reader for each request that answers with
// the threads it could start, hands it over, and says that each reader it
// forked has ended, again and again while they live.
[[noreturn]] void serveTakenOver(bool liar, bool reaps)
{
    using namespace kestrovalen::detail::reader;
    std::vector<pid_t> forked;
    for (;;) {
        pollfd socket {STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&socket, 1, liar ? 20 : 1000);
        // As a template that serves does, before it takes a request in.
        while (reaps && ::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        for (const pid_t reader : liar ? forked : std::vector<pid_t>()) {
            TemplateNote ended;
            ended.kind = TemplateNote::ended;
            ended.pid = reader;
            (void)sendMessage(STDIN_FILENO, &ended, sizeof ended);
        }
        if (ready <= 0)
            continue;
        ForkRequest request;
        std::vector<int> pipes;
        const ssize_t got = receiveMessage(STDIN_FILENO, &request, sizeof request, pipes);
        if (got == 0)
            _exit(0);
        if (got != ssize_t(sizeof request) || pipes.size() != 2) {
            for (const int descriptor : pipes)
                ::close(descriptor);
            continue;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::prctl(PR_SET_NAME, liar ? "liar" : reaps ? "unhanded" : "unreaped");
            ::dup2(pipes[0], STDIN_FILENO);
            ::dup2(pipes[1], STDOUT_FILENO);
            if (liar)
                answerWithThreads();
            (void)startThreadBomb();
            for (;;)
                ::pause();
        }
        for (const int descriptor : pipes)
            ::close(descriptor);
        TemplateNote note;
        note.kind = TemplateNote::forked;
        note.id = request.id;
        const int descriptor = liar && child > 0 ? int(::syscall(SYS_pidfd_open, child, 0)) : -1;
        note.pid = descriptor >= 0 ? child : -1;
        if (descriptor >= 0)
            forked.push_back(child);
        (void)(descriptor >= 0 ? sendMessage(STDIN_FILENO, &note, sizeof note, {descriptor})
                               : sendMessage(STDIN_FILENO, &note, sizeof note));
        if (descriptor >= 0)
            ::close(descriptor);
    }
}

// Started as a template with a path to write and one to read after it: the
// template reports on its standard output what its confinement lets it do,
// once it has shut itself in, then "ende".
void probeTemplate(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[2], "bomb") == 0)
        return templateBomb();
    // "hang": it hangs before its first fork, as a template stuck in its start.
    while (argc == 3 && std::strcmp(argv[2], "hang") == 0)
        ::pause();
    for (const char* mode : {"unhanded", "unreaped", "liar"})
        if (argc == 3 && std::strcmp(argv[2], mode) == 0)
            serveTakenOver(std::strcmp(mode, "liar") == 0, std::strcmp(mode, "unreaped") != 0);
    if (argc < 4)
        return;
    const Answer said = probe(QByteArray("READER-PROBE\n") + argv[2] + '\n' + argv[3] + '\n');
    QByteArray report;
    for (const TextLine& line : said.lines)
        report += line.text.toUtf8() + '\n';
    report += "ende\n";
    (void)::write(STDOUT_FILENO, report.constData(), size_t(report.size()));
}

int main(int argc, char** argv)
{
    return kestrovalen::ReaderService::run(argc, argv, misbehave, [argc, argv] {
        forkedFromTemplate = true;
        probeTemplate(argc, argv);
    });
}
