#include "kit/reader/ReaderService.h"

#include "kit/core/ProcessHeap.h"

#include "kit/extraction/ImageDecoding_p.h"
#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognitionEngineError.h"
#include "kit/extraction/RecognitionEngines_p.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/ScanProcessor.h"
#include "kit/extraction/TextRecognizer.h"
#include "kit/extraction/TextRecognizer_p.h"
#include "kit/reader/ReaderConfinement_p.h"
#include "kit/reader/ReaderLaunch_p.h"
#include "kit/reader/ReaderProtocol_p.h"
#include "kit/reader/ReaderTemplate_p.h"
#include "kit/reader/ReaderWork_p.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <poppler-qt6.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <cstdlib>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovalen::ReaderService {

namespace {

using namespace detail::reader;

// A PDF this large carries page images, as a scan does, rather than text alone.
constexpr qsizetype kScanBytes = qsizetype(256) << 10;

std::mutex writing;

void send(FrameType type, const QByteArray& body)
{
    std::lock_guard lock(writing);
    if (!writeFrame(STDOUT_FILENO, type, body))
        _exit(1);
}

// The answer, then its image's pixels.
void sendAnswer(Answer answer)
{
    answer.image = pixelsOf(answer.image);
    const QByteArray body = encode(answer);
    const QByteArray pixels = packPixels(answer.image);
    std::lock_guard lock(writing);
    if (!writeFrame(STDOUT_FILENO, FrameType::answer, body))
        _exit(1);
    if (!answer.image.isNull() && !writeFrame(STDOUT_FILENO, FrameType::pixels, pixels))
        _exit(1);
}

bool looksLikePdf(const QByteArray& bytes)
{
    // Readers accept the header anywhere in the first kilobyte.
    return bytes.left(1024).contains("%PDF-");
}

// The signatures of the image files people have, whatever their names.
bool looksLikeImage(const QByteArray& bytes)
{
    static const QByteArrayView signatures[] {"\xFF\xD8\xFF", "\x89PNG\r\n\x1A\n", {"II*\0", 4}, {"MM\0*", 4}, "GIF8", "BM"};
    for (const QByteArrayView signature : signatures)
        if (bytes.startsWith(signature))
            return true;
    return (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") || bytes.mid(4, 4) == "ftyp";
}

ReadingBudget budgetOf(const Request& request)
{
    using std::chrono::milliseconds;
    ReadingBudget budget = request.perFileMs > 0
        ? ReadingBudget(milliseconds(request.perFileMs),
              request.perPageMs > 0 ? std::optional(milliseconds(request.perPageMs)) : std::nullopt)
        : ReadingBudget();
    // The application watches each page's time as well.
    budget.onPage([] { send(FrameType::pageStarted, {}); });
    return budget;
}

// The processor time this request may take on top of what the process used.
void limitProcessorTime(int seconds)
{
    rusage used {};
    getrusage(RUSAGE_SELF, &used);
    rlimit limit {};
    getrlimit(RLIMIT_CPU, &limit);
    limit.rlim_cur = seconds > 0 ? rlim_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1 + seconds) : limit.rlim_max;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max)
        limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CPU, &limit);
}

// A file to import: an image, by its name or its content, becomes a PDF;
// an image that does not decode is refused as one, unless it is a PDF under
// another name.
Answer readFile(const Request& request)
{
    const ReadingBudget budget = budgetOf(request);
    Answer answer;
    QByteArray pdf = request.bytes;
    if (request.image || (!looksLikePdf(request.bytes) && looksLikeImage(request.bytes))) {
        if (std::optional<QByteArray> made = detail::imageFilePdf(request.bytes, budget)) {
            pdf = *made;
            answer.pdf = std::move(*made);
        } else if (!looksLikePdf(request.bytes)) {
            throw RecognizerError(RecognizerError::Case::unreadableImage);
        }
    }
    // The review sheet shows the first page at once: drawn once the file
    // has passed the checks, never before. A scan's pages are recognised for
    // far longer than its preview takes, which is drawn beside them; a small
    // file's preview is drawn on this thread before its pages are read, as a
    // thread of its own would cost more than it gains: while a new process
    // runs on two processors, each fault of its memory interrupts both.
    const bool beside = !answer.pdf.isEmpty() || pdf.size() >= kScanBytes;
    QImage preview;
    std::thread drawing;
    const auto draw = [&] {
        try {
            if (const detail::OpenPdf document = detail::openPdf(pdf))
                preview = detail::previewPage(*document, 0, request.width, kMaxPreviewPixels, budget.page());
        } catch (const std::exception&) {
            // No preview; the reading says what is wrong with the file.
        }
    };
    const auto admitted = [&](qsizetype pageCount) {
        if (request.width <= 0 || pageCount <= 0)
            return;
        if (!beside)
            return draw();
        try {
            drawing = std::thread(draw);
        } catch (const std::system_error&) {
            draw();
        }
    };
    TextRecognizer::Reading reading;
    try {
        reading = TextRecognizer::read(pdf, request.firstPage, request.maxPages, budget, admitted, request.textBytes);
    } catch (...) {
        if (drawing.joinable())
            drawing.join();
        throw;
    }
    if (drawing.joinable())
        drawing.join();
    answer.pageCount = reading.pageCount;
    answer.pagesRead = reading.pagesRead;
    answer.lines = std::move(reading.lines);
    answer.textCut = reading.textCut;
    answer.image = std::move(preview);
    return answer;
}

Answer renderPage(const Request& request, Held& held)
{
    Answer answer;
    if (!hold(request, held)) {
        answer.status = Status::unknownDocument;
        return answer;
    }
    if (held.document) {
        answer.pageCount = held.document->numPages();
        const ReadingBudget page = budgetOf(request).page();
        answer.image = request.kind == Kind::thumbnail
            ? detail::thumbnailPage(*held.document, request.page, request.width, kMaxPreviewPixels, page)
            : detail::previewPage(*held.document, request.page, request.width, kMaxPreviewPixels, page);
    }
    return answer;
}

Answer scanPage(const Request& request)
{
    const ScanPage page = ScanProcessor::process(request.bytes, request.dpi);
    Answer answer;
    answer.jpeg = page.jpeg;
    answer.thumbnail = page.thumbnail;
    answer.width = page.pixelWidth;
    answer.height = page.pixelHeight;
    answer.dpi = page.dpi;
    answer.lines = page.lines;
    answer.blank = page.isBlank;
    return answer;
}

void outOfMemory()
{
    _exit(kOutOfMemoryExit);
}

// What Qt says when the system refused it a thread: the work it started
// the thread for is lost with it, and what waits for that work would wait
// for ever.
bool threadRefused(const QString& message)
{
    return message.startsWith(QLatin1String("QThread::start: Thread creation error"));
}

// Memory runs out in other ways than a failed `new`: Qt cannot start a
// thread for want of memory, or a library gives up with abort() when an
// allocation failed. Each ends the reader as out of memory, so that the
// file is named as too complex rather than as crashed or too slow. A thread
// refused for another reason (the user's task limit, or the filter of a
// reader that keeps the workers it started) ends it at once as well, named
// for what it is.
void endWhenMemoryRunsOut()
{
    std::set_new_handler(outOfMemory);
    static const QtMessageHandler shown = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            // Set by the call that failed: its stack's memory, or the thread itself.
            const int why = errno;
            if (threadRefused(message))
                _exit(why == ENOMEM ? kOutOfMemoryExit : kNoThreadExit);
            if (shown)
                shown(type, context, message);
        });
    struct sigaction abortion {};
    abortion.sa_handler = [](int) {
        if (errno == ENOMEM)
            _exit(kOutOfMemoryExit);
    };
    ::sigaction(SIGABRT, &abortion, nullptr);
}

// What every file needs, loaded once in a template before it forks any
// reader: the recognition engine, and the fonts with their configuration,
// the PDF libraries' tables and the renderer at the size of a preview, by
// drawing a page of its own (an A4 page of five lines in a standard font).
// That page's document stays open, so that the PDF library's settings and
// the fonts it found stay for every reader rather than being made again.
void prepareReading()
{
    (void)detail::prepareEngine();
    static const char page[] = "%PDF-1.4\n"
                               "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                               "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                               "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]"
                               "/Resources<</Font<</F1 4 0 R>>>>/Contents 5 0 R>>endobj\n"
                               "4 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
                               "5 0 obj<<>>stream\n"
                               "BT /F1 12 Tf 72 770 Td (Eins) Tj 0 -20 Td (Zwei) Tj 0 -20 Td (Drei) Tj 0 -20 Td (Vier) Tj "
                               "0 -20 Td (Fuenf) Tj ET\n"
                               "endstream endobj\n"
                               "trailer<</Root 1 0 R>>\n%%EOF\n";
    constexpr int previewWidth = 1400;
    static detail::OpenPdf kept;
    try {
        const QByteArray pdf(page);
        // On this thread: a process that made a process namespace for its
        // children can start no thread, and a pool's worker would never run.
        (void)detail::linesOnThisThread(pdf);
        kept = detail::openPdf(pdf);
        if (kept)
            (void)packPixels(pixelsOf(detail::previewPage(*kept, 0, previewWidth, kMaxPreviewPixels, ReadingBudget())));
    } catch (const std::exception&) {
        // Loaded when a file needs it, then.
    }
    // What the preparation freed goes back to the system: a reader's own
    // memory then starts from fresh pages rather than copies of the template's.
    ::malloc_trim(0);
}

// The application holds the other end of the reader's input: once that end
// is closed, however the application ended, nobody waits for an answer.
// Where the user's task limit leaves no thread for this, the reader still
// ends at the end of its input once it has answered, and at its processor
// time's.
void endWithTheApplication()
{
    try {
        std::thread([] {
            pollfd input {STDIN_FILENO, 0, 0};
            while (::poll(&input, 1, -1) < 0 || !(input.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            }
            _exit(0);
        }).detach();
    } catch (const std::system_error&) {
    }
}

// Set by a worker's start that the system refused.
std::atomic<bool> workerRefused = false;

// The pool's workers, started now and kept: a reader whose filter refuses
// new threads (see confine()) has these and no others. Each waits until
// all are running, so that each is a thread of its own; with as many as it
// may have, the pool starts no other. (Waiting until the pool is done would
// end them.) Where the user's task limit leaves fewer, the reader takes
// what it got, down to its own thread alone, rather than wait for one that
// never runs: the pool then tries no more of its own, or, where none ran,
// tries one for the first work it is given, which ends the reader, named
// (see endWhenMemoryRunsOut()), rather than leave that work waiting.
void startPoolWorkers()
{
    QThreadPool* const pool = QThreadPool::globalInstance();
    const int wanted = detail::recognitionWorkers();
    pool->setExpiryTimeout(-1);
    pool->setMaxThreadCount(wanted);
    struct Start {
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        bool all = false;
    };
    const auto start = std::make_shared<Start>();
    const QtMessageHandler shown = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) {
            if (threadRefused(message))
                workerRefused = true;
        });
    int running = 0;
    for (; running < wanted; ++running) {
        pool->start([start] {
            std::unique_lock lock(start->mutex);
            ++start->running;
            start->changed.notify_all();
            start->changed.wait(lock, [&] { return start->all; });
        });
        if (workerRefused.exchange(false))
            break;
        // It was started: it runs.
        std::unique_lock lock(start->mutex);
        start->changed.wait(lock, [&] { return start->running > running; });
    }
    qInstallMessageHandler(shown);
    {
        std::lock_guard lock(start->mutex);
        start->all = true;
    }
    start->changed.notify_all();
    // The one refused stays in the pool's count as a thread at work.
    if (running < wanted)
        pool->setMaxThreadCount(running > 0 ? running + 1 : 2);
}

// The next request, once it is whole; none when the input ended.
std::optional<Request> nextRequest(bool& malformed)
{
    try {
        // The frame goes once decoded: a large file is held once.
        std::optional<Frame> frame = readFrame(STDIN_FILENO);
        if (!frame)
            return std::nullopt;
        std::optional<Request> request
            = frame->type == FrameType::request ? decodeRequest(std::move(frame->body)) : std::nullopt;
        malformed = !request;
        return request;
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
    return std::nullopt;
}

// Answers the application's requests until its input ends.
int serve(const Hook& beforeWork)
{
    Held held;
    for (;;) {
        bool malformed = false;
        const std::optional<Request> request = nextRequest(malformed);
        if (!request)
            return malformed ? 2 : 0;
        send(FrameType::accepted, {});
        limitProcessorTime(request->cpuSeconds);
        if (beforeWork) {
            if (std::optional<Answer> answer = beforeWork(*request)) {
                sendAnswer(std::move(*answer));
                continue;
            }
        }
        Answer answer;
        try {
            switch (request->kind) {
            case Kind::read:
                answer = readFile(*request);
                break;
            case Kind::render:
            case Kind::thumbnail:
                answer = renderPage(*request, held);
                break;
            case Kind::scan:
                answer = scanPage(*request);
                break;
            case Kind::layout:
                answer = layoutPages(*request, held);
                break;
            case Kind::compact:
                answer = compactScan(*request, budgetOf(*request));
                break;
            case Kind::stamp:
                answer = stampPages(*request);
                break;
            case Kind::picture:
                answer = drawPicture(*request);
                break;
            case Kind::scanPdf:
                answer = scanPdf(*request);
                break;
            }
        } catch (const RecognizerError& error) {
            answer = Answer {};
            answer.status = Status::refused;
            answer.errorCase = qint32(error.errorCase());
        } catch (const RecognitionEngineError& error) {
            answer = Answer {};
            answer.status = Status::engineFailed;
            answer.errorCase = qint32(error.errorCase());
        } catch (const std::bad_alloc&) {
            outOfMemory();
        }
        sendAnswer(std::move(answer));
    }
}

// Threads the preparation left (a pool's idle workers) are ended: a fork
// copies only the calling thread, and a lock another thread held would stay
// held in the reader.
bool joinThreads()
{
    if (singleThreaded())
        return true;
    QThreadPool::globalInstance()->waitForDone();
    return singleThreaded();
}

// The template's socket to the application: its standard input.
constexpr int kTemplateSocket = STDIN_FILENO;

bool sendNote(const TemplateNote& note, int attached)
{
    return attached >= 0 ? sendMessage(kTemplateSocket, &note, sizeof note, {attached})
                         : sendMessage(kTemplateSocket, &note, sizeof note);
}

// Whether the application closed its end of the socket, as the kernel
// says also while requests it sent are still to be taken in.
bool applicationGone()
{
    pollfd socket {kTemplateSocket, POLLRDHUP, 0};
    return ::poll(&socket, 1, 0) > 0 && (socket.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

// Tells the application of each reader that ended.
bool reportEnded()
{
    for (;;) {
        int status = 0;
        rusage usage {};
        const pid_t pid = ::wait4(-1, &status, WNOHANG, &usage);
        if (pid <= 0)
            return true;
        // Without the first process of its readers' namespace it can fork none.
        if (pid == readersFirstProcess())
            return false;
        TemplateNote note;
        note.kind = TemplateNote::ended;
        note.pid = pid;
        note.status = status;
        note.processorMicroseconds = (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000
            + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
        if (!sendNote(note, -1))
            return false;
    }
}

// The application's next request; 0 when it is gone, -1 when the message
// was no request.
int receiveRequest(ForkRequest& request, int& input, int& output)
{
    std::vector<int> attached;
    const ssize_t got = receiveMessage(kTemplateSocket, &request, sizeof request, attached);
    if (got == 0 || (got < 0 && errno != EMSGSIZE))
        return 0;
    if (got != ssize_t(sizeof request) || attached.size() != 2) {
        for (const int descriptor : attached)
            ::close(descriptor);
        return -1;
    }
    input = attached[0];
    output = attached[1];
    return 1;
}

// The template's event loop wakes itself through an eventfd, which every
// reader forked from it would share with it and with each other: each reader
// gets a fresh one of its own in its place.
void ownWakeups(const std::vector<int>& shared)
{
    for (const int descriptor : shared) {
        const int status = ::fcntl(descriptor, F_GETFL);
        const int flags = ::fcntl(descriptor, F_GETFD);
        const int fresh = ::eventfd(0, EFD_CLOEXEC | (status >= 0 && (status & O_NONBLOCK) ? EFD_NONBLOCK : 0));
        if (fresh < 0)
            continue;
        ::dup3(fresh, descriptor, flags >= 0 && (flags & FD_CLOEXEC) ? O_CLOEXEC : 0);
        ::close(fresh);
    }
}

// A reader's memory, as it waits for its file. Each page a new process first
// writes costs a fault, and on a virtual machine with shadowed page tables a
// fault costs tens of microseconds: a letter's preview alone, two page-sized
// bitmaps in mappings of their own, took thousands. Buffers up to a preview's
// size come from the heap instead, which is grown now in one step; the
// allocator backs its growth with large pages (see readerEnvironment()), so
// that the file's bitmaps take a few faults where they took thousands. The
// growth is only claimed: each large page is filled with zeros by the system
// when it is first written, so that a reader pays for what it uses. The heap
// keeps what is freed for the next bitmap: the reader is short-lived.
constexpr int kHeapBuffers = 32 << 20; // the allocator's largest
constexpr size_t kHeapReady = size_t(24) << 20; // two previews of a letter and the reading beside them
constexpr size_t kHeapWarm = size_t(12) << 20; // a letter's preview and what it is packed into
constexpr size_t kLargePage = size_t(2) << 20;
// How long a reader forked ahead waits for its file before it makes its pages.
constexpr int kQuietMs = 40;

void prepareHeap()
{
    if (kSanitized)
        return; // the sanitizer's allocator has heaps of its own
    ::mallopt(M_MMAP_THRESHOLD, kHeapBuffers);
    ::mallopt(M_TRIM_THRESHOLD, kHeapBuffers);
    // The heap's free end lies in a large page the template holds as well,
    // which the reader's first write there would copy a small page at a
    // time: it is taken now, untouched, and kept.
    for (int step = 0; step < 4; ++step) {
        const size_t top = ::mallinfo2().keepcost;
        if (top < 256)
            break;
        // Through a volatile, so that the compiler keeps what it would take for nothing.
        void* volatile kept = std::malloc(top - 128);
        (void)kept;
    }
    // The next allocation grows the heap by the padding as well, and writes
    // only at its start.
    ::mallopt(M_TOP_PAD, int(kHeapReady));
    void* volatile grown = std::malloc(64);
    std::free(grown);
    ::mallopt(M_TOP_PAD, 128 * 1024); // glibc's own
    // A reader forked ahead waits for its file: the pages a letter's preview
    // fills are made while it waits, off the file's path. Where files come
    // one after another, as from a drop of many, the next comes within a few
    // milliseconds while the processors are busy: there the pages are made
    // as the reading fills them, still in the processor's cache, rather than
    // ahead and then filled again cold. So only a reader that waited in
    // quiet makes them ahead, and it stops once its file is there.
    pollfd input {STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, kQuietMs) != 0)
        return;
    auto* const warm = static_cast<volatile char*>(std::malloc(kHeapWarm));
    if (!warm)
        return;
    // One write in each large page.
    for (size_t at = 0; at < kHeapWarm && ::poll(&input, 1, 0) == 0; at += kLargePage) {
        warm[at] = 0;
        warm[std::min(at + kLargePage, kHeapWarm) - 1] = 0;
    }
    std::free(const_cast<char*>(warm));
}

// The template's heap as its readers inherit it. The pieces its preparation
// left free lie in pages the readers share with it: a reader that took one
// would copy each of those pages on its first write. They are taken here,
// once, and kept, so that what readers allocate comes from memory of their own.
void fillHeapHoles()
{
    if (kSanitized)
        return;
    const auto fromHoles = [](size_t size) {
        for (int taken = 0; taken < 4096; ++taken) {
            const char* topStart = static_cast<const char*>(::sbrk(0)) - ::mallinfo2().keepcost;
            void* volatile piece = std::malloc(size);
            // Kept even where it came from the free end: freed, it would be
            // handed out again below it.
            if (!piece || static_cast<const char*>(piece) >= topStart)
                return;
        }
    };
    for (size_t size = size_t(64) << 10; size > 1024; size /= 2)
        fromHoles(size);
    for (size_t size = 1024; size >= 16; size -= 16)
        fromHoles(size);
}

// In a reader just forked: takes its pipes and limits, shuts itself in, and
// serves. Its limits are set before it reads anything.
int serveForked(const ForkRequest& request, int input, int output, const std::vector<int>& wakeups,
    const Hook& beforeWork)
{
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0)
        return 1;
    ::close(input);
    ::close(output);
    ownWakeups(wakeups);
    (void)::setpgid(0, 0);
    const auto limit = [](int resource, quint64 soft, quint64 hard) {
        const rlimit set {rlim_t(soft), rlim_t(hard)};
        return soft == 0 || ::setrlimit(resource, &set) == 0;
    };
    if (!limit(RLIMIT_DATA, request.dataBytes, request.dataBytes)
        || !limit(RLIMIT_AS, request.spaceBytes, request.spaceBytes)
        || !limit(RLIMIT_CPU, request.processorSeconds, request.processorSeconds + 1))
        return 1;
    if (const QString refused = confineForked(wakeups, [](bool last) { if (last) startPoolWorkers(); });
        !refused.isEmpty()) {
        const QByteArray why = "kestrovalen-reader reads nothing: " + refused.toLocal8Bit() + '\n';
        (void)::write(STDERR_FILENO, why.constData(), size_t(why.size()));
        return kUnconfinedExit;
    }
    endWhenMemoryRunsOut();
    prepareHeap();
    return serve(beforeWork);
}

// A template: prepared as every reader needs, it forks a reader for each
// request of the application, and reads nothing itself.
int runTemplate(int argc, char** argv, const Hook& beforeWork, const std::function<void()>& shutIn)
{
    // One heap for all threads of each reader, set before any thread starts:
    // the one prepared for its buffers (see prepareHeap()).
    ::mallopt(M_ARENA_MAX, 1);
    int listener = -1;
    if (const QString refused = confineTemplate({}, &listener); !refused.isEmpty()) {
        const QByteArray why = "kestrovalen-reader template: " + refused.toLocal8Bit() + '\n';
        (void)::write(STDERR_FILENO, why.constData(), size_t(why.size()));
        return kUnconfinedExit;
    }
    // Its first note: where its new tasks are counted.
    TemplateNote watching;
    watching.kind = TemplateNote::watching;
    const bool handed = sendNote(watching, listener);
    if (listener >= 0)
        ::close(listener);
    if (!handed)
        return 0;
    QCoreApplication application(argc, argv);
    Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant());
    prepareReading();
    if (shutIn)
        shutIn();
    // Its descriptors are made now and stay: looked up once.
    const std::vector<int> wakeups = wakeupDescriptors();
    fillHeapHoles();
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &children, nullptr);
    const int ended = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
    for (;;) {
        pollfd watched[] = {{kTemplateSocket, POLLIN, 0}, {ended, POLLIN, 0}};
        // Without a signal descriptor, ended readers are looked for each second.
        if (::poll(watched, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 1000) < 0 && errno != EINTR)
            return 1;
        if (watched[1].revents & POLLIN) {
            signalfd_siginfo drained[8];
            while (::read(ended, drained, sizeof drained) > 0) {
            }
        }
        if (!reportEnded())
            return 0;
        if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        // An application that has ended asks for nothing more, whatever it
        // sent before: it forks nothing, and its readers end with it.
        if (applicationGone())
            return 0;
        ForkRequest request;
        int input = -1;
        int output = -1;
        const int received = receiveRequest(request, input, output);
        if (received == 0)
            return 0;
        if (received < 0)
            continue;
        if (applicationGone()) {
            ::close(input);
            ::close(output);
            return 0;
        }
        const pid_t self = ::getpid();
        // The reader starts no thread before the application has its note:
        // threads are let only to a reader handed over.
        int handed[2] = {-1, -1};
        const pid_t reader = joinThreads() && ::pipe2(handed, O_CLOEXEC) == 0 ? ::fork() : -1;
        if (reader == 0) {
            // It ends with the template, which ends with the application,
            // without a thread of its own to see to it.
            // In the readers' process namespace the template is outside
            // (its number there is 0), and all of it ends with the template.
            const pid_t parent = ::getppid();
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || (parent != self && parent != 0))
                _exit(0);
            ::close(handed[1]);
            char byte = 0;
            while (::read(handed[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::close(handed[0]);
            ::close(ended);
            ::sigprocmask(SIG_UNBLOCK, &children, nullptr);
            return serveForked(request, input, output, wakeups, beforeWork);
        }
        ::close(input);
        ::close(output);
        ::close(handed[0]);
        const int descriptor = reader > 0 ? int(::syscall(SYS_pidfd_open, reader, 0)) : -1;
        // Without a descriptor of it the reader is not handed over: its
        // pipes' other ends close, and it ends as its input does. The
        // application starts one of its own.
        TemplateNote note;
        note.kind = TemplateNote::forked;
        note.id = request.id;
        note.pid = descriptor >= 0 ? reader : -1;
        const bool sent = sendNote(note, descriptor);
        if (descriptor >= 0)
            ::close(descriptor);
        ::close(handed[1]);
        if (!sent)
            return 0;
    }
}

} // namespace

int run(int argc, char** argv, const Hook& beforeWork, const std::function<void()>& templateShutIn)
{
    // It may write no file, and its standard error may be one where it was
    // not started by the application (which gives it /dev/null): a library's
    // warning written there then fails rather than ending it.
    std::signal(SIGXFSZ, SIG_IGN);
    // Bitmaps go back to the system when freed, rather than staying in the
    // allocator's arenas, where they count against the reader's memory.
    ProcessHeap::configure();
    if (argc > 1 && std::strcmp(argv[1], kTemplateArgument) == 0)
        return runTemplate(argc, argv, beforeWork, templateShutIn);
    const auto startWorkers = [](bool last) {
        endWithTheApplication();
        if (last)
            startPoolWorkers();
    };
    if (const QString refused = confine({}, startWorkers); !refused.isEmpty()) {
        const QByteArray why = "kestrovalen-reader reads nothing: " + refused.toLocal8Bit() + '\n';
        (void)::write(STDERR_FILENO, why.constData(), size_t(why.size()));
        return kUnconfinedExit;
    }
    endWhenMemoryRunsOut();
    QCoreApplication application(argc, argv);
    Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant());
    return serve(beforeWork);
}

} // namespace kestrovalen::ReaderService
