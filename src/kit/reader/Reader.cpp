#include "kit/reader/Reader.h"

#include "kit/extraction/RecognitionEngineError.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/reader/ReaderConfinement_p.h"
#include "kit/reader/ReaderError.h"
#include "kit/reader/ReaderLaunch_p.h"
#include "kit/reader/ReaderProtocol_p.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUuid>
#include <QtEndian>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrovalen::Reader {

namespace {

using namespace detail::reader;
using namespace std::chrono_literals;

// The reader's own budget runs out first and says so precisely; the process
// is ended only when it overruns that by this much.
constexpr std::chrono::milliseconds kGrace = 2s;
// How often a waiting call looks at its deadline and its cancel.
constexpr int kWakeMilliseconds = 50;
// The pipes' buffer: what an unprivileged process may ask for by default.
constexpr int kPipeBytes = 1 << 20;
// Documents up to this size may be drawn by two readers at once.
constexpr qsizetype kSharedDrawingBytes = qsizetype(16) << 20;
// Idle readers kept for the next page of their document.
constexpr size_t kMaxIdle = 3;
// What the application lets one reader process use.
struct Bounds {
    QString program;
    qint64 memoryBytes = 0;
    std::chrono::seconds processorTime {0};
    bool prepared = true;

    bool operator==(const Bounds&) const = default;
};

struct Process {
    Launched launched;
    int ended = -1; // a descriptor of the process, readable once it has ended (the launch's)
    int input = -1; // its standard input
    int output = -1; // its standard output
    Bounds bounds;
    // The document it holds; a reader that read anything else is never used again.
    quint64 document = 0;

    ~Process()
    {
        for (const int descriptor : {input, output})
            if (descriptor >= 0)
                ::close(descriptor);
        // Not waited for: whoever is done with a reader does not wait for it to go.
        discard(launched);
    }

    // Ends it, and whatever it started, and tells how it ended.
    Ending end()
    {
        ended = -1;
        return detail::reader::end(launched);
    }

    // Whether it has ended by itself; it is not waited for.
    bool gone() const { return detail::reader::gone(launched); }
};

struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Process>> idle;
    std::vector<std::unique_ptr<Process>> spares; // all of the same bounds
    // Counts closings: a spare started for an earlier one is not kept.
    quint64 closings = 0;
    // The spares wanted, made by one thread at a time, one reader after
    // another: readings that ask for spares of other bounds in turn only
    // change what it makes next.
    Bounds wanted;
    int wantedCount = 0;
    bool filling = false;
};

Pool& pool()
{
    static Pool* shared = new Pool; // outlives every worker thread
    return *shared;
}

// A reader for `bounds`; `alone` starts the program itself rather than
// fork it from its template, `ahead` forks one for a file to come. One for
// a file waits for it only until `cancel` is cancelled.
std::unique_ptr<Process> spawn(const Bounds& bounds, const QString& name, bool alone = false,
    const ReadingBudget::Clock& clock = {}, bool ahead = false, const ReadingBudget* cancel = nullptr)
{
    const auto cancelled = [cancel] { return cancel->cancelled(); };
    std::optional<Launched> launched = launch(bounds.program,
        LaunchLimits {bounds.memoryBytes, qint64(bounds.processorTime.count()), clock, ahead,
            cancel ? std::function<bool()>(cancelled) : nullptr},
        bounds.prepared && !alone);
    if (!launched && cancel && cancel->cancelled())
        throw RecognizerError(RecognizerError::Case::cancelled);
    if (!launched)
        throw ReaderError(ReaderError::Case::missing, name, bounds.program);
    auto process = std::make_unique<Process>();
    process->launched = std::move(*launched);
    process->input = process->launched.input;
    process->output = process->launched.output;
    process->ended = process->launched.ended;
    process->bounds = bounds;
    ::fcntl(process->input, F_SETFL, O_NONBLOCK);
    ::fcntl(process->output, F_SETFL, O_NONBLOCK);
    // A page image crosses in a few large steps rather than many small
    // ones; where the system allows less, the default serves.
    for (const int end : {process->input, process->output})
        (void)::fcntl(end, F_SETPIPE_SZ, kPipeBytes);
    return process;
}

// Makes spares until there are as many as wanted, of the bounds wanted
// last; spares of other bounds, and one started for what is no longer
// wanted, are ended at once. Called by the one thread that set
// pool().filling. A spare that fails to start is the next request's to report.
void fillSpares()
{
    for (;;) {
        std::vector<std::unique_ptr<Process>> ended; // ended outside the lock
        Bounds bounds;
        quint64 closings = 0;
        {
            std::lock_guard lock(pool().mutex);
            auto& spares = pool().spares;
            if (!spares.empty() && spares.front()->bounds != pool().wanted) {
                std::move(spares.begin(), spares.end(), std::back_inserter(ended));
                spares.clear();
            }
            if (qsizetype(spares.size()) >= pool().wantedCount) {
                pool().filling = false;
                return;
            }
            bounds = pool().wanted;
            closings = pool().closings;
        }
        ended.clear();
        std::unique_ptr<Process> spare;
        try {
            spare = spawn(bounds, {}, false, {}, true);
        } catch (const ReaderError&) {
            std::lock_guard lock(pool().mutex);
            pool().filling = false;
            return;
        }
        std::lock_guard lock(pool().mutex);
        auto& spares = pool().spares;
        if (pool().closings == closings && pool().wanted == bounds
            && (spares.empty() || spares.front()->bounds == bounds) && qsizetype(spares.size()) < pool().wantedCount)
            spares.push_back(std::move(spare));
        else
            ended.push_back(std::move(spare));
    }
}

// Wants `count` spares for `bounds`; true where the caller is to make them
// (fillSpares()), false where another thread does already.
bool wantSpares(const Bounds& bounds, int count)
{
    std::lock_guard lock(pool().mutex);
    pool().wanted = bounds;
    pool().wantedCount = count;
    if (pool().filling)
        return false;
    pool().filling = true;
    return true;
}

// Starts spares for `bounds` until there are `count`; spares for other
// bounds go.
void keepSpares(const Bounds& bounds, int count)
{
    if (wantSpares(bounds, count))
        fillSpares();
}

// The same on a thread of its own: a caller does not wait for a start, which
// on a busy machine can take as long as reading a letter.
void keepSparesAside(const Bounds& bounds, int count)
{
    if (!wantSpares(bounds, count))
        return;
    try {
        std::thread([] { fillSpares(); }).detach();
    } catch (const std::system_error&) {
        // None started now; the next file starts its own reader.
        std::lock_guard lock(pool().mutex);
        pool().filling = false;
    }
}

// Spares for `bounds` to be made up once the caller is done: while a file
// is read, its reader has the processors, which starting the next reader
// would share.
class SparesAfter {
public:
    SparesAfter(const Bounds& bounds, int count)
        : m_bounds(bounds)
        , m_count(count)
    {
    }
    ~SparesAfter()
    {
        if (m_due)
            keepSparesAside(m_bounds, m_count);
    }
    void due() { m_due = true; }

private:
    const Bounds& m_bounds;
    int m_count = 0;
    bool m_due = false;
};

// A reader for a request about `document` (0: a file of its own): one that
// holds the document already where there is one, else one that has read
// nothing yet. `fresh` asks for one started now, as a program of its own.
// A spare taken is made up through `after`; when there was none, the next
// file's is started at once, since files come faster than spares, and the
// one for this request asked of its template on `clock`, until `cancel`.
std::unique_ptr<Process> take(const Bounds& bounds, int spares, quint64 document, const QString& name, bool fresh,
    SparesAfter& after, const ReadingBudget::Clock& clock, const ReadingBudget& cancel)
{
    std::unique_ptr<Process> process;
    std::vector<std::unique_ptr<Process>> ended; // ended outside the lock
    bool missing = false;
    {
        std::lock_guard lock(pool().mutex);
        auto& idle = pool().idle;
        const auto held = std::find_if(idle.begin(), idle.end(),
            [&](const auto& p) { return document != 0 && p->bounds == bounds && p->document == document; });
        auto& started = pool().spares;
        if (held != idle.end()) {
            process = std::move(*held);
            idle.erase(held);
            return process;
        }
        // One that died while it waited (its template ended, say) serves
        // nobody; the next one does, or one forked now.
        const auto dead = std::remove_if(started.begin(), started.end(), [](const auto& p) { return p->gone(); });
        std::move(dead, started.end(), std::back_inserter(ended));
        started.erase(dead, started.end());
        if (!fresh && !started.empty() && started.front()->bounds == bounds) {
            process = std::move(started.front());
            started.erase(started.begin());
        }
        missing = (!started.empty() && started.front()->bounds != bounds) || qsizetype(started.size()) < spares;
    }
    if (process) {
        if (missing)
            after.due();
        return process;
    }
    process = spawn(bounds, name, fresh, clock, false, &cancel);
    if (missing)
        keepSparesAside(bounds, spares);
    return process;
}

void giveBack(std::unique_ptr<Process> process)
{
    std::lock_guard lock(pool().mutex);
    auto& idle = pool().idle;
    idle.push_back(std::move(process));
    if (idle.size() > kMaxIdle)
        idle.erase(idle.begin());
}

// SIGPIPE from a reader that died is an error of the write, not of the
// application: blocked on this thread while it writes.
class NoBrokenPipeSignal {
public:
    NoBrokenPipeSignal()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &m_old);
    }
    ~NoBrokenPipeSignal()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none {0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_old;
};

// How a call ended without an answer.
enum class Stop {
    none,
    deadline,
    cancelled,
    closed, // the reader closed its end of a pipe: it ended, or is ending
    nonsense, // it sent what no reader sends
    tooMuchText, // its answer's lines took more than they may
    tooLarge, // the request does not fit in a frame
};

// One request and its answer, the process watched all the while.
class Call {
public:
    Call(Process& process, const ReaderLimits& limits, const ReadingBudget& cancel)
        : m_process(process)
        , m_cancel(cancel)
        , m_watch(limits.perFile + kGrace, limits.perPage + kGrace, limits.clock)
        , m_page(m_watch.page())
    {
    }

    // The answer, within what `expected` allows; none when the call
    // stopped (see stopped()).
    std::optional<Answer> run(const Request& request, const Expected& expected)
    {
        const QByteArray head = encodeHead(request);
        const QByteArray prefix = bytesPrefix(request.bytes);
        const qint64 length = head.size() + prefix.size() + request.bytes.size();
        if (length > kMaxFrame) {
            m_stop = Stop::tooLarge;
            return std::nullopt;
        }
        QByteArray frame(5, Qt::Uninitialized);
        qToLittleEndian<quint32>(quint32(length), frame.data());
        frame[4] = char(FrameType::request);
        if (!send(frame + head + prefix) || !send(request.bytes))
            return std::nullopt;
        Reception reception = receiveAnswer([this](char* into, qsizetype size) { return fill(into, size); }, expected,
            [this](FrameType type) {
                if (type == FrameType::accepted)
                    return !std::exchange(m_accepted, true);
                if (type == FrameType::pageStarted && m_accepted)
                    m_page = m_watch.page();
                return m_accepted;
            });
        if (reception.nonsense)
            m_stop = reception.tooMuchText ? Stop::tooMuchText : Stop::nonsense;
        return std::move(reception.answer);
    }

    Stop stopped() const { return m_stop; }
    // Whether the reader took the whole request in.
    bool accepted() const { return m_accepted; }

    // Waits, within the deadline and the cancel, until a reader that closed
    // its pipes has ended, so that how it ended is its own doing.
    void awaitEnd()
    {
        while (!m_process.gone()) {
            if (!watching())
                return;
            if (m_process.ended >= 0) {
                pollfd ended {m_process.ended, POLLIN, 0};
                (void)::poll(&ended, 1, kWakeMilliseconds);
            } else {
                ::usleep(kWakeMilliseconds * 1000);
            }
        }
    }

private:
    // False, with the reason, once the deadline passed or the call was cancelled.
    bool watching()
    {
        if (m_cancel.cancelled()) {
            m_stop = Stop::cancelled;
            return false;
        }
        if (m_page.exhausted()) {
            m_stop = Stop::deadline;
            return false;
        }
        return true;
    }

    // Waits until the process is ready for `events`; false once the call must stop.
    bool wait(short events)
    {
        for (;;) {
            if (!watching())
                return false;
            pollfd watched {events == POLLOUT ? m_process.input : m_process.output, events, 0};
            const int ready = ::poll(&watched, 1, kWakeMilliseconds);
            if (ready < 0 && errno != EINTR) {
                m_stop = Stop::closed;
                return false;
            }
            if (ready > 0)
                return true;
        }
    }

    bool send(const QByteArray& bytes)
    {
        const NoBrokenPipeSignal quiet;
        qsizetype done = 0;
        while (done < bytes.size()) {
            if (!wait(POLLOUT))
                return false;
            const ssize_t wrote = ::write(m_process.input, bytes.constData() + done, size_t(bytes.size() - done));
            if (wrote < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (wrote <= 0) {
                m_stop = Stop::closed;
                return false;
            }
            done += wrote;
        }
        return true;
    }

    bool fill(char* into, qsizetype size)
    {
        qsizetype done = 0;
        while (done < size) {
            if (!wait(POLLIN))
                return false;
            const ssize_t got = ::read(m_process.output, into + done, size_t(size - done));
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                m_stop = Stop::closed;
                return false;
            }
            done += got;
        }
        return true;
    }

    Process& m_process;
    const ReadingBudget& m_cancel;
    ReadingBudget m_watch;
    ReadingBudget m_page;
    Stop m_stop = Stop::none;
    bool m_accepted = false;
};

// Why a reader that gave no answer had to be ended; none when it ended
// before it took the request in, for no fault of the file.
std::optional<ReaderError::Case> failureOf(const Call& call, const Ending& ending, std::chrono::seconds processorTime)
{
    const int status = ending.status;
    const bool exited = WIFEXITED(status);
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (exited && WEXITSTATUS(status) == kOutOfMemoryExit)
        return ReaderError::Case::tooComplex;
    if (exited && WEXITSTATUS(status) == kNoThreadExit)
        return ReaderError::Case::noThread;
    if (exited && WEXITSTATUS(status) == kUnconfinedExit)
        return ReaderError::Case::unconfined;
    if (!call.accepted())
        return std::nullopt;
    if (signal == SIGXCPU || (signal == SIGKILL && ending.processorTime >= processorTime))
        return ReaderError::Case::tooComplex;
    if (call.stopped() == Stop::nonsense)
        return ReaderError::Case::damaged;
    if (call.stopped() == Stop::tooMuchText)
        return ReaderError::Case::tooMuchText;
    // Signals that others send to end a process, rather than its own faults.
    if (signal == SIGKILL || signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGQUIT)
        return ReaderError::Case::killed;
    return ReaderError::Case::crashed;
}

// The answer's outcome: the answer itself, or the reader's refusal as its error.
Answer checked(Answer answer, const QString& name)
{
    switch (answer.status) {
    case Status::ok:
    case Status::unknownDocument:
        return answer;
    case Status::refused:
        if (answer.errorCase < 0 || answer.errorCase > int(RecognizerError::Case::cancelled))
            throw ReaderError(ReaderError::Case::damaged, name);
        throw RecognizerError(RecognizerError::Case(answer.errorCase));
    case Status::engineFailed:
        throw RecognitionEngineError(answer.errorCase == int(RecognitionEngineError::Case::unavailable)
                ? RecognitionEngineError::Case::unavailable
                : RecognitionEngineError::Case::failed);
    }
    throw ReaderError(ReaderError::Case::damaged, name);
}

// The request's answer from a reader; a failure of the process ends it.
// A render request names its document; `held` is the document's bytes, sent
// along unless the reader holds it already.
// The answer may hold what `expected` allows.
Answer ask(Request request, const Expected& expected, const ReaderLimits& limits, const ReadingBudget& cancel,
    const QString& name, const QByteArray* held = nullptr)
{
    const quint64 document = held ? request.document : 0;
    // The reader keeps the deadlines on the steady clock; one of the
    // caller's own it cannot see, so then the application's watch alone keeps them.
    request.perFileMs = limits.clock ? 0 : limits.perFile.count();
    request.perPageMs = limits.clock ? 0 : limits.perPage.count();
    request.cpuSeconds = int(std::min<qint64>(limits.processorTime.count(), 1 << 30));
    const Bounds bounds {program(limits), limits.memoryBytes, limits.processorTime, limits.prepared};
    // A reader that ends before it took the request in, having died while
    // it waited or never started, is replaced once; so is one that ended
    // with its template, for no fault of the file.
    for (int attempt = 1;; ++attempt) {
        if (cancel.cancelled())
            throw RecognizerError(RecognizerError::Case::cancelled);
        SparesAfter after(bounds, limits.spares);
        std::unique_ptr<Process> process
            = take(bounds, limits.spares, document, name, attempt > 1, after, limits.clock, cancel);
        if (held)
            request.bytes = process->document == document ? QByteArray() : *held;
        Call call(*process, limits, cancel);
        std::optional<Answer> answer = call.run(request, expected);
        if (answer) {
            // Only a reader that holds one document stays; one that read a
            // file of its own would otherwise learn the next.
            process->document = answer->status == Status::ok ? document : 0;
            if (process->document != 0)
                giveBack(std::move(process));
            return checked(std::move(*answer), name);
        }
        if (call.stopped() == Stop::closed)
            call.awaitEnd();
        const Ending ending = process->end();
        if (call.stopped() == Stop::cancelled)
            throw RecognizerError(RecognizerError::Case::cancelled);
        if (call.stopped() == Stop::tooLarge)
            throw RecognizerError(RecognizerError::Case::tooLarge);
        if (call.stopped() == Stop::deadline)
            throw ReaderError(ReaderError::Case::tooSlow, name);
        if (ending.withTemplate && attempt == 1)
            continue;
        if (const std::optional<ReaderError::Case> failure = failureOf(call, ending, limits.processorTime))
            throw ReaderError(*failure, name, bounds.program);
        if (attempt > 1)
            throw ReaderError(ReaderError::Case::missing, name, bounds.program);
    }
}

Answer ask(Request request, const ReaderLimits& limits, const ReadingBudget& cancel, const QString& name,
    const QByteArray* held = nullptr)
{
    const Expected expected = expectedFor(request, limits.maxFileBytes);
    return ask(std::move(request), expected, limits, cancel, name, held);
}

// A PDF the reader made, checked as far as the application can: it is one.
std::optional<QByteArray> madePdf(Answer answer, const QString& name)
{
    if (answer.status != Status::ok || answer.pdf.isEmpty())
        return std::nullopt;
    if (!answer.pdf.startsWith("%PDF-"))
        throw ReaderError(ReaderError::Case::damaged, name);
    return std::move(answer.pdf);
}

QString found()
{
    const QString name = QStringLiteral("kestrovalen-reader");
    QStringList places;
    if (QCoreApplication::instance()) {
        const QString here = QCoreApplication::applicationDirPath();
        places << here + QLatin1Char('/') + name << here + QStringLiteral("/../libexec/kestrovalen/") + name;
    }
#ifdef KESTROVALEN_READER_BUILD_PATH
    places << QStringLiteral(KESTROVALEN_READER_BUILD_PATH);
#endif
    for (const QString& place : places)
        if (QFileInfo(place).isExecutable() && QFileInfo(place).isFile())
            return QFileInfo(place).canonicalFilePath();
    return places.isEmpty() ? name : places.first();
}

} // namespace

QString program(const ReaderLimits& limits)
{
    if (!limits.program.isEmpty())
        return limits.program;
    static const QString program = found();
    return program;
}

namespace {

qsizetype pagesWanted(qsizetype maxPages)
{
    return maxPages > 0 ? std::min<qsizetype>(maxPages, 1 << 30) : qsizetype(1) << 30;
}

qsizetype pagesPerReader(const ReaderLimits& limits)
{
    return std::clamp<qsizetype>(limits.pagesPerReader, 1, 1 << 30);
}

// The request for a file's first pages.
Request readRequest(const QByteArray& bytes, bool image, qsizetype maxPages, int previewWidth, const ReaderLimits& limits)
{
    Request request;
    request.kind = Kind::read;
    request.bytes = bytes;
    request.image = image;
    request.maxPages = qint32(std::min(pagesWanted(maxPages), pagesPerReader(limits)));
    request.width = std::max(0, previewWidth);
    return request;
}

} // namespace

Document read(const QByteArray& bytes, bool image, qsizetype maxPages, int previewWidth, const QString& name,
    const ReaderLimits& limits, const ReadingBudget& cancel, const Room& room)
{
    const qsizetype wanted = pagesWanted(maxPages);
    const ReadingBudget::Clock clock = limits.clock ? limits.clock : [] { return std::chrono::steady_clock::now(); };
    const auto started = clock();
    const qsizetype perReader = pagesPerReader(limits);
    // Each answer is made room for before it is asked: what the reading
    // holds already, and the most the answer brings.
    const auto makeRoom = [&](qint64 holding, const Expected& expected) {
        if (room && !room(holding + maxReceivedSize(expected)))
            throw RecognizerError(RecognizerError::Case::cancelled);
    };
    Request first = readRequest(bytes, image, maxPages, previewWidth, limits);
    Expected firstExpected = expectedFor(first, limits.maxFileBytes);
    withText(first, firstExpected, kMaxReadingText);
    makeRoom(0, firstExpected);
    Answer answer = ask(std::move(first), firstExpected, limits, cancel, name);
    // A PDF replaces the file only where the file was an image, and it is one.
    const bool namedPdf = !image && bytes.left(1024).contains("%PDF-");
    if (!answer.pdf.isEmpty() && (namedPdf || !answer.pdf.startsWith("%PDF-")))
        throw ReaderError(ReaderError::Case::damaged, name);
    Document document;
    const qint64 made = answer.pdf.size();
    document.pdf = answer.pdf.isEmpty() ? bytes : std::move(answer.pdf);
    TextRecognizer::Reading& reading = document.reading;
    reading.pageCount = answer.pageCount;
    reading.pagesRead = answer.pagesRead;
    reading.lines = std::move(answer.lines);
    document.firstPage = std::move(answer.packed);
    const qsizetype pages = std::min(wanted, qsizetype(reading.pageCount));
    // Every page asked for is read, unless the lines reached what the
    // answer may bring: then those before, and where none was read whole,
    // the first in part.
    const auto readAll = [&](const Answer& from, qsizetype asked) {
        return from.pagesRead == asked || (from.textCut && from.pagesRead < asked);
    };
    if (!readAll(answer, std::min(perReader, pages)))
        throw ReaderError(ReaderError::Case::damaged, name);
    reading.textCut = answer.textCut && answer.pagesRead == 0;
    // The text of all answers together is what the application keeps of a
    // file.
    qint64 text = heldBytes(reading.lines);

    // The rest of a long document, and of one whose text took more than an
    // answer brings, each from where the last stopped, by a reader of its
    // own, within what is left of the file's time.
    while (!reading.textCut && reading.pagesRead < pages) {
        if (text >= kMaxReadingText) {
            reading.textCut = true;
            break;
        }
        ReaderLimits rest = limits;
        rest.perFile = limits.perFile - std::chrono::duration_cast<std::chrono::milliseconds>(clock() - started);
        if (rest.perFile <= std::chrono::milliseconds(0))
            throw ReaderError(ReaderError::Case::tooSlow, name);
        const qsizetype asked = std::min<qsizetype>(perReader, pages - reading.pagesRead);
        Request range;
        range.kind = Kind::read;
        range.bytes = document.pdf;
        range.firstPage = qint32(reading.pagesRead);
        range.maxPages = qint32(asked);
        Expected bound = expectedFor(range, limits.maxFileBytes);
        withText(range, bound, kMaxReadingText - text);
        makeRoom(made + document.firstPage.pixels.size() + text, bound);
        Answer more;
        try {
            more = ask(std::move(range), bound, rest, cancel, name);
        } catch (const ReaderError& error) {
            // What came before is kept; only the rest brought too much.
            if (error.errorCase() != ReaderError::Case::tooMuchText)
                throw;
            reading.textCut = true;
            break;
        }
        if (more.pageCount != reading.pageCount || !readAll(more, asked) || !more.pdf.isEmpty())
            throw ReaderError(ReaderError::Case::damaged, name);
        // Where the reader stopped within a page, the reading stops there.
        reading.textCut = more.textCut && more.pagesRead == 0;
        text += heldBytes(more.lines);
        reading.lines.append(std::move(more.lines));
        reading.pagesRead += more.pagesRead;
    }
    return document;
}

void prepare(const ReaderLimits& limits)
{
    if (!limits.prepared)
        return;
    const Bounds bounds {program(limits), limits.memoryBytes, limits.processorTime, limits.prepared};
    try {
        std::thread([bounds, spares = limits.spares] {
            detail::reader::prepare(bounds.program);
            // The first file's reader is forked ahead as well, as the next file's is.
            keepSpares(bounds, spares);
        }).detach();
    } catch (const std::system_error&) {
        // The first file starts it, then.
    }
}

void closeIdle()
{
    std::vector<std::unique_ptr<Process>> idle;
    std::vector<std::unique_ptr<Process>> spares;
    {
        std::lock_guard lock(pool().mutex);
        idle.swap(pool().idle);
        spares.swap(pool().spares);
        ++pool().closings;
        // None made for what was wanted before.
        pool().wantedCount = 0;
    }
    endTemplates();
}

ScanPage scan(const QByteArray& file, double dpi, const ReaderLimits& limits)
{
    Request request;
    request.kind = Kind::scan;
    request.bytes = file;
    request.dpi = dpi;
    Answer answer = ask(std::move(request), limits, ReadingBudget(), {});
    for (const TextLine& line : answer.lines)
        if (line.page != 0)
            throw ReaderError(ReaderError::Case::damaged, {});
    return ScanPage(QUuid::createUuid(), std::move(answer.jpeg), std::move(answer.thumbnail), answer.width,
        answer.height, answer.dpi, std::move(answer.lines), answer.blank);
}

std::optional<QByteArray> compactScan(const QByteArray& pdf, double dpi, const QString& name,
    const ReaderLimits& limits, const ReadingBudget& cancel)
{
    Request request;
    request.kind = Kind::compact;
    request.bytes = pdf;
    request.dpi = dpi;
    return madePdf(ask(std::move(request), limits, cancel, name), name);
}

std::optional<QByteArray> watermark(
    const QByteArray& pdf, const QString& text, const QString& name, const ReaderLimits& limits)
{
    Request request;
    request.kind = Kind::stamp;
    request.bytes = pdf;
    request.text = text;
    return madePdf(ask(std::move(request), limits, ReadingBudget(), name), name);
}

std::optional<QByteArray> scanPdf(const QList<ScanPage>& pages, const ReaderLimits& limits)
{
    Request request;
    request.kind = Kind::scanPdf;
    request.bytes = packScanPages(pages);
    return madePdf(ask(std::move(request), limits, ReadingBudget(), {}), {});
}

QImage picture(const QByteArray& file, int maxPixel, const ReaderLimits& limits)
{
    Request request;
    request.kind = Kind::picture;
    request.bytes = file;
    request.width = maxPixel;
    try {
        const Answer answer = ask(std::move(request), limits, ReadingBudget(), {});
        if (answer.status == Status::ok && answer.image.width() <= maxPixel && answer.image.height() <= maxPixel)
            return answer.image;
    } catch (const std::exception&) {
        // No picture; the caller shows what it shows without one.
    }
    return {};
}

struct Pages::State {
    QByteArray pdf;
    ReaderLimits limits;
    quint64 id = 0;
    std::atomic<qsizetype> pageCount = 0;
    std::mutex alone;

    Answer ask(Kind kind, int index, int width, const ReadingBudget& cancel)
    {
        // Each reader that draws a document holds all of it: a large one is
        // drawn by one reader, a page at a time.
        std::unique_lock<std::mutex> one(alone, std::defer_lock);
        if (pdf.size() > kSharedDrawingBytes)
            one.lock();
        Request request;
        request.kind = kind;
        request.document = id;
        request.page = index;
        request.width = width;
        Answer answer = Reader::ask(request, limits, cancel, {}, &pdf);
        if (answer.status == Status::ok)
            pageCount = qsizetype(answer.pageCount);
        return answer;
    }

    QImage draw(Kind kind, int index, int width, const ReadingBudget& cancel = ReadingBudget())
    {
        try {
            Answer answer = ask(kind, index, width, cancel);
            if (answer.status == Status::ok)
                return std::move(answer.image);
        } catch (const std::exception&) {
        }
        return {};
    }
};

Pages::Pages(QByteArray pdf, ReaderLimits limits)
    : d(std::make_unique<State>())
{
    static std::atomic<quint64> next {1};
    d->pdf = std::move(pdf);
    d->limits = std::move(limits);
    d->id = next++;
}

Pages::~Pages()
{
    // Its readers hold a document nobody asks for again.
    std::vector<std::unique_ptr<Process>> held;
    std::lock_guard lock(pool().mutex);
    auto& idle = pool().idle;
    const auto mine = std::stable_partition(idle.begin(), idle.end(), [&](const auto& p) { return p->document != d->id; });
    std::move(mine, idle.end(), std::back_inserter(held));
    idle.erase(mine, idle.end());
}

QImage Pages::draw(int index, int maxWidth)
{
    return d->draw(Kind::render, index, maxWidth);
}

QImage Pages::thumbnail(int index, int width)
{
    return d->draw(Kind::thumbnail, index, width);
}

qsizetype Pages::pageCount() const
{
    return d->pageCount;
}

QList<QSizeF> Pages::layout(const ReadingBudget& cancel)
{
    Answer answer = d->ask(Kind::layout, 0, 0, cancel);
    if (answer.status != Status::ok || answer.pageSizes.size() != answer.pageCount)
        throw ReaderError(ReaderError::Case::damaged, {});
    return std::move(answer.pageSizes);
}

QImage Pages::page(int index, int width, const ReadingBudget& cancel)
{
    QImage image = d->draw(Kind::thumbnail, index, width, cancel);
    if (image.width() > width)
        return {};
    // The caller knows the page's size; the image is its pixels.
    image.setDevicePixelRatio(1);
    return image;
}

} // namespace kestrovalen::Reader
