/*
 * Has a separate reader program do the work on a file, so that a crash or excess there ends that
 * process and not the application. The public functions build a request; ask() takes an idle
 * process or spawns one, and a Call sends the request and receives the answer as frames over two
 * pipes. After a complete answer the process returns to a shared pool under a mutex. Without one
 * it is killed, and the reason for stopping or its exit status decides which exception is thrown.
 */
#include "kit/extraction/Reader.h"

#include "kit/extraction/ReaderError.h"
#include "kit/extraction/ReaderProtocol_p.h"
#include "kit/extraction/RecognitionEngineError.h"
#include "kit/extraction/RecognizerError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUuid>
#include <QtEndian>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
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
// No answer is larger: the PDF of an image, lines and a preview.
constexpr qint64 kMaxAnswer = qint64(256) << 20;
// The pipes' buffer: what an unprivileged process may ask for by default.
constexpr int kPipeBytes = 1 << 20;
// Idle readers kept for the next file.
constexpr size_t kMaxIdle = 3;

// Owns a child and this side's two pipe ends. It is handed around by unique_ptr, since a copy
// would close the same descriptors and kill the same pid a second time.
struct Process {
    pid_t pid = -1;
    int input = -1; // its standard input
    int output = -1; // its standard output
    QString program;
    qint64 memoryBytes = 0;
    quint64 document = 0; // the preview document it holds

    ~Process()
    {
        if (input >= 0)
            ::close(input);
        if (output >= 0)
            ::close(output);
        // The test matters: kill with a pid of -1 would signal every process this user may signal.
        // Waiting after the kill keeps the child from staying behind as a zombie.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Ends it and tells how it ended.
    int end()
    {
        ::kill(pid, SIGKILL);
        // A child that has already ended keeps its own status until it is waited for, so the kill
        // does not hide an exit code or a signal that ask() looks for.
        return reap();
    }

    // Clearing the pid keeps the destructor from signalling a number that the system may have
    // given to another process by then. If waitpid fails for a reason other than EINTR, the status
    // stays 0, which reads as a normal exit.
    int reap()
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return status;
    }
};

// The mutex guards the list. Readers stand in it in the order they were given back, the oldest
// first.
struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Process>> idle;
};

Pool& pool()
{
    // It is never destroyed, so the end of the program runs no Process destructor for the idle
    // readers; closeIdle() is what ends them from here.
    static Pool* shared = new Pool; // outlives every worker thread
    return *shared;
}

// Starts a reader with its pipes connected and its limits set. Throws ReaderError when a pipe, the
// start or a limit fails.
std::unique_ptr<Process> spawn(const QString& program, qint64 memoryBytes)
{
    // Index 0 is the end to read from, 1 the end to write to. Close-on-exec keeps them out of
    // other children of the application, where a stray copy of a write end would hide the end of
    // the stream.
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        throw ReaderError(ReaderError::Case::damaged, {});
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw ReaderError(ReaderError::Case::damaged, {});
    }
    // From here on the object owns this side's ends, and later the pid too, so each throw below
    // closes the pipes and ends a child that already runs.
    auto process = std::make_unique<Process>();
    process->input = toChild[1];
    process->output = fromChild[0];
    process->program = program;
    process->memoryBytes = memoryBytes;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of the application's goes along: no socket, no file.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const QByteArray path = QFile::encodeName(program);
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
    // Few allocator arenas: each reserves address space that the limit
    // counts. Large pages under large blocks: a page image in fresh small
    // pages costs a fault per page on first touch, more than drawing it.
    std::vector<QByteArray> variables {"MALLOC_ARENA_MAX=2"};
    // 15 is the length of "GLIBC_TUNABLES=". An inherited value a=1 becomes
    // "a=1:glibc.malloc.hugetlb=1", and an empty one is dropped. Both variables are left out of
    // the copied environment so that each name appears only once.
    QByteArray tunables = "glibc.malloc.hugetlb=1";
    for (char** entry = environ; *entry; ++entry) {
        const QByteArray variable(*entry);
        if (variable.startsWith("GLIBC_TUNABLES=") && variable.size() > 15)
            tunables = variable.mid(15) + ':' + tunables;
        else if (!variable.startsWith("MALLOC_ARENA_MAX=") && !variable.startsWith("GLIBC_TUNABLES="))
            variables.push_back(variable);
    }
    variables.push_back("GLIBC_TUNABLES=" + tunables);
    // These pointers lead into the buffers of `variables`, which must stay unchanged until
    // posix_spawn has returned. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (QByteArray& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno.
    const int failed = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv, envp.data());
    // The child's ends are closed on this side whether the start worked or not. If this process
    // kept the write end of the output, a reader that died would never show up as end of stream in
    // fill().
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (failed != 0)
        throw ReaderError(ReaderError::Case::damaged, {});
    process->pid = pid;
    // Limited before it is given anything to read.
    const rlimit noCore {0, 0};
    // A crash of the reader then leaves no core file.
    if (::prlimit(pid, RLIMIT_CORE, &noCore, nullptr) != 0)
        throw ReaderError(ReaderError::Case::damaged, {});
#ifndef KESTROVALEN_READER_UNLIMITED_ADDRESS_SPACE
    // Soft and hard limit are equal, so the reader cannot raise it again without privilege. It
    // stays for the life of the process, which is why take() compares memoryBytes before it reuses
    // one.
    const rlimit memory {rlim_t(memoryBytes), rlim_t(memoryBytes)};
    if (::prlimit(pid, RLIMIT_AS, &memory, nullptr) != 0)
        throw ReaderError(ReaderError::Case::damaged, {});
#else
    (void)memoryBytes;
#endif
    ::fcntl(process->input, F_SETFL, O_NONBLOCK);
    ::fcntl(process->output, F_SETFL, O_NONBLOCK);
    // A page image crosses in a few large steps rather than many small
    // ones; where the system allows less, the default serves.
    for (const int end : {process->input, process->output})
        (void)::fcntl(end, F_SETPIPE_SZ, kPipeBytes);
    return process;
}

// Looks first for an idle reader that already holds the document, which spares sending its bytes
// again, then for any with the same program and memory limit. The one found leaves the pool, so no
// two calls share a process.
std::unique_ptr<Process> take(const QString& program, qint64 memoryBytes, quint64 document = 0)
{
    {
        std::lock_guard lock(pool().mutex);
        auto& idle = pool().idle;
        auto fits = [&](const auto& p) { return p->program == program && p->memoryBytes == memoryBytes; };
        auto found = std::find_if(
            idle.begin(), idle.end(), [&](const auto& p) { return fits(p) && document != 0 && p->document == document; });
        // This one may hold another document or none; ask() notices by the number and sends the
        // bytes along.
        if (found == idle.end())
            found = std::find_if(idle.begin(), idle.end(), fits);
        if (found != idle.end()) {
            std::unique_ptr<Process> process = std::move(*found);
            idle.erase(found);
            return process;
        }
    }
    // Reached with the lock released, so starting a process does not hold up other threads at the
    // pool.
    return spawn(program, memoryBytes);
}

// Only for a process whose answer was read to its end; bytes left in the pipe would be taken for
// the next call's answer. The fourth idle reader pushes out the oldest, whose destructor kills it.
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
        // Takes a pending SIGPIPE off without waiting. Left pending, it would be delivered as soon
        // as the old mask is back and by default end the application.
        while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_old;
};

// How a call ended without an answer.
enum class Stop { none, deadline, cancelled, broken };

// One request and its answer, the process watched all the while.
class Call {
public:
    // With a limit of 30 s per file this side waits 32 s, while the request tells the reader 30 s.
    // The clock starts here, after the process has been taken or spawned.
    Call(Process& process, const ReaderLimits& limits, const ReadingBudget& cancel)
        : m_process(process)
        , m_cancel(cancel)
        , m_watch(limits.perFile + kGrace, limits.perPage + kGrace, limits.clock)
        , m_page(m_watch.page())
    {
    }

    // The answer; none when the call stopped (see stopped()).
    std::optional<Answer> run(const Request& request)
    {
        // A frame is four bytes of length, little endian, one byte of type, then the body. The
        // length leaves out those five bytes: a head of 40, a prefix of 4 and 1000 bytes of file
        // give 1044, and 1049 bytes cross the pipe.
        const QByteArray head = encodeHead(request);
        const QByteArray prefix = bytesPrefix(request.bytes);
        const qint64 length = head.size() + prefix.size() + request.bytes.size();
        if (length > kMaxFrame) {
            m_stop = Stop::broken;
            return std::nullopt;
        }
        QByteArray frame(5, Qt::Uninitialized);
        qToLittleEndian<quint32>(quint32(length), frame.data());
        frame[4] = char(FrameType::request);
        // The file's bytes go out in a send of their own, which saves copying a large document
        // into the frame.
        if (!send(frame + head + prefix) || !send(request.bytes))
            return std::nullopt;
        for (;;) {
            const std::optional<Frame> got = receive();
            if (!got)
                return std::nullopt;
            // Each page the reader starts gets a fresh page budget. A pageStarted frame with a
            // body breaks the protocol and falls through to the failure below.
            if (got->type == FrameType::pageStarted && got->body.isEmpty()) {
                m_page = m_watch.page();
                continue;
            }
            std::optional<Answer> answer = got->type == FrameType::answer ? decodeAnswer(got->body) : std::nullopt;
            if (!answer) {
                m_stop = Stop::broken;
                return std::nullopt;
            }
            // The pixels come in a frame of their own right behind the answer. They must be read
            // here, or the next call on this process would find them in place of its answer.
            if (!answer->image.isNull() && !receivePixels(answer->image))
                return std::nullopt;
            return answer;
        }
    }

    Stop stopped() const { return m_stop; }

private:
    // Waits until the process is ready for `events`; false once the call must stop.
    bool wait(short events)
    {
        // Cancel is looked at before the deadline, so a call that meets both counts as cancelled.
        // A poll that times out or is interrupted comes round to both checks again.
        for (;;) {
            if (m_cancel.cancelled()) {
                m_stop = Stop::cancelled;
                return false;
            }
            if (m_page.exhausted()) {
                m_stop = Stop::deadline;
                return false;
            }
            pollfd watched {events == POLLOUT ? m_process.input : m_process.output, events, 0};
            const int ready = ::poll(&watched, 1, kWakeMilliseconds);
            if (ready < 0 && errno != EINTR) {
                m_stop = Stop::broken;
                return false;
            }
            // A hangup or an error also counts as ready; the read or write that follows then
            // reports it.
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
            // The pipe does not block, so a write takes what fits and returns. A blocking write of
            // a large file could sleep here past the deadline, since poll only promises some room.
            const ssize_t wrote = ::write(m_process.input, bytes.constData() + done, size_t(bytes.size() - done));
            if (wrote < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (wrote <= 0) {
                m_stop = Stop::broken;
                return false;
            }
            done += wrote;
        }
        return true;
    }

    // Reads exactly `size` bytes or fails. A size of 0 succeeds without touching the pipe, as for
    // the empty body of a pageStarted frame.
    bool fill(char* into, qsizetype size)
    {
        qsizetype done = 0;
        while (done < size) {
            if (!wait(POLLIN))
                return false;
            const ssize_t got = ::read(m_process.output, into + done, size_t(size - done));
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // 0 is the end of the stream: the reader closed its output before the frame was
            // complete.
            if (got <= 0) {
                m_stop = Stop::broken;
                return false;
            }
            done += got;
        }
        return true;
    }

    std::optional<Frame> receive()
    {
        char head[5];
        if (!fill(head, 5))
            return std::nullopt;
        const quint32 length = qFromLittleEndian<quint32>(head);
        const auto type = quint8(head[4]);
        // Checked before the buffer is made, since four bytes of length could ask for almost 4
        // GiB; the most accepted is 256 << 20 = 268435456. A pixels frame is refused here because
        // it may only follow an answer with an image.
        if (length > kMaxAnswer || (type != quint8(FrameType::pageStarted) && type != quint8(FrameType::answer))) {
            m_stop = Stop::broken;
            return std::nullopt;
        }
        QByteArray body(qsizetype(length), Qt::Uninitialized);
        if (!fill(body.data(), body.size()))
            return std::nullopt;
        return Frame {FrameType(type), std::move(body)};
    }

    // The pixels frame that follows an answer with an image, unpacked into it.
    bool receivePixels(QImage& image)
    {
        char head[5];
        if (!fill(head, 5))
            return false;
        const quint32 length = qFromLittleEndian<quint32>(head);
        // The bound comes from the image the answer announced, so a small image cannot bring a
        // huge frame.
        if (quint8(head[4]) != quint8(FrameType::pixels) || qint64(length) > maxPackedSize(image)) {
            m_stop = Stop::broken;
            return false;
        }
        const Buffer body {qsizetype(length)};
        if (!body.data() && length > 0) {
            m_stop = Stop::broken;
            return false;
        }
        if (!fill(body.data(), body.size()))
            return false;
        if (!unpackPixels(QByteArrayView(body.data(), body.size()), image)) {
            m_stop = Stop::broken;
            return false;
        }
        return true;
    }

    Process& m_process;
    const ReadingBudget& m_cancel;
    // Must stay declared before m_page: members are initialised in this order, and m_page is made
    // from m_watch.
    ReadingBudget m_watch;
    ReadingBudget m_page;
    Stop m_stop = Stop::none;
};

// The request's answer from a reader; a failure of the process ends it.
// A render request names its document; `held` is the document's bytes, sent
// along unless the reader holds it already.
Answer ask(Request request, const ReaderLimits& limits, const ReadingBudget& cancel, const QString& name,
    const QByteArray* held = nullptr)
{
    // 0 stands for no document. Calls without `held` use it, so they neither look for a particular
    // reader nor leave one marked as holding something.
    const quint64 document = held ? request.document : 0;
    request.perFileMs = limits.perFile.count();
    request.perPageMs = limits.perPage.count();
    // The cap of 1 << 30 = 1073741824 keeps the conversion to int from overflowing.
    request.cpuSeconds = int(std::min<qint64>(limits.processorTime.count(), 1 << 30));
    // Asked before a process is taken, so a call cancelled early costs no reader.
    if (cancel.cancelled())
        throw RecognizerError(RecognizerError::Case::cancelled);
    std::unique_ptr<Process> process = take(program(limits), limits.memoryBytes, document);
    if (held && process->document != document)
        request.bytes = *held;
    Call call(*process, limits, cancel);
    std::optional<Answer> answer = call.run(request);
    if (!answer) {
        const Stop stop = call.stopped();
        // Cancel and deadline are decided first, because a reader still running then shows only
        // the SIGKILL from end(). Just for a broken call does the status tell more: a special exit
        // code for lack of memory, SIGXCPU for used-up processor time, anything else counts as
        // damaged.
        const int status = process->end();
        if (stop == Stop::cancelled)
            throw RecognizerError(RecognizerError::Case::cancelled);
        if (stop == Stop::deadline)
            throw ReaderError(ReaderError::Case::tooSlow, name);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryExit)
            throw ReaderError(ReaderError::Case::tooLarge, name);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
            throw ReaderError(ReaderError::Case::tooComplex, name);
        throw ReaderError(ReaderError::Case::damaged, name);
    }
    // Any status but ok clears the mark, so the next request for the document sends its bytes
    // again.
    process->document = answer->status == Status::ok ? document : 0;
    // A refusal is a complete answer too, so the process is kept and goes back before the switch
    // may throw.
    giveBack(std::move(process));
    switch (answer->status) {
    case Status::ok:
    case Status::unknownDocument:
        return std::move(*answer);
    case Status::refused:
        // The number comes from the other process and is checked before it becomes an enum value.
        if (answer->errorCase < 0 || answer->errorCase > int(RecognizerError::Case::cancelled))
            throw ReaderError(ReaderError::Case::damaged, name);
        throw RecognizerError(RecognizerError::Case(answer->errorCase));
    case Status::engineFailed:
        throw RecognitionEngineError(answer->errorCase == int(RecognitionEngineError::Case::unavailable)
                ? RecognitionEngineError::Case::unavailable
                : RecognitionEngineError::Case::failed);
    }
    // Reached by a status that the switch has no case for.
    throw ReaderError(ReaderError::Case::damaged, name);
}

// Takes the first place that holds an executable regular file; a directory can be executable too,
// hence the second test. If none fits, the first candidate is returned all the same, and the
// failure shows when spawn() tries to start it.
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
    // Searched once and then kept for the life of the application. The application object should
    // exist by the first call, or the places beside the executable are not searched.
    static const QString program = found();
    return program;
}

Document read(const QByteArray& bytes, bool image, qsizetype maxPages, int previewWidth, const QString& name,
    const ReaderLimits& limits, const ReadingBudget& cancel)
{
    Request request;
    request.kind = Kind::read;
    request.bytes = bytes;
    request.image = image;
    // A negative number becomes 0, and the upper bound keeps the value within 32 bits.
    request.maxPages = qint32(std::clamp<qsizetype>(maxPages, 0, 1 << 30));
    request.width = std::max(0, previewWidth);
    Answer answer = ask(std::move(request), limits, cancel, name);
    // A PDF replaces the file only where the file was an image, and it is one.
    const bool namedPdf = !image && bytes.left(1024).contains("%PDF-");
    if (!answer.pdf.isEmpty() && (namedPdf || !answer.pdf.startsWith("%PDF-")))
        throw ReaderError(ReaderError::Case::damaged, name);
    // A maxPages of 5 rejects an answer that claims 6 pages read. With 0 or less this check does
    // not apply.
    if (qsizetype(answer.pagesRead) > std::max<qsizetype>(maxPages, 0) && maxPages > 0)
        throw ReaderError(ReaderError::Case::damaged, name);
    Document document;
    // Without a PDF in the answer the caller gets back the bytes it passed in.
    document.pdf = answer.pdf.isEmpty() ? bytes : std::move(answer.pdf);
    document.reading.pageCount = answer.pageCount;
    document.reading.pagesRead = answer.pagesRead;
    document.reading.lines = std::move(answer.lines);
    document.firstPage = std::move(answer.image);
    return document;
}

// The list is swapped out under the lock and destroyed after it, since each destructor waits for
// its process to end. A reader busy with a call is not in the list and joins the pool again
// afterwards.
void closeIdle()
{
    std::vector<std::unique_ptr<Process>> idle;
    {
        std::lock_guard lock(pool().mutex);
        idle.swap(pool().idle);
    }
}

ScanPage scan(const QByteArray& file, double dpi, const ReaderLimits& limits)
{
    Request request;
    request.kind = Kind::scan;
    request.bytes = file;
    request.dpi = dpi;
    // The default budget stands in for a cancel the caller cannot give, and the errors carry no
    // file name.
    Answer answer = ask(std::move(request), limits, ReadingBudget(), {});
    // A scan is a single page, so a line that names any page but 0 makes the whole answer invalid.
    for (const TextLine& line : answer.lines)
        if (line.page != 0)
            throw ReaderError(ReaderError::Case::damaged, {});
    return ScanPage(QUuid::createUuid(), std::move(answer.jpeg), std::move(answer.thumbnail), answer.width,
        answer.height, answer.dpi, std::move(answer.lines), answer.blank);
}

struct Pages::State {
    QByteArray pdf;
    ReaderLimits limits;
    quint64 id = 0;
    qsizetype pageCount = 0;

    // Every failure ends as a null image: an exception from ask() as well as an answer that the
    // reader does not know the document. The page count changes only on success, so a later
    // failure keeps the last known one.
    QImage draw(Kind kind, int index, int width)
    {
        Request request;
        request.kind = kind;
        request.document = id;
        request.page = index;
        request.width = width;
        try {
            // Passes the PDF by pointer; ask() puts it into the request only if the chosen reader
            // does not hold this id.
            const Answer answer = ask(request, limits, ReadingBudget(), {}, &pdf);
            if (answer.status == Status::ok) {
                pageCount = qsizetype(answer.pageCount);
                return answer.image;
            }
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
    // The counter starts at 1 because 0 means no document. Being atomic, it gives objects made on
    // different threads different ids, so a reader is not mistaken for holding the wrong PDF.
    d->id = next++;
}

// Defined here, where State is complete, as the unique_ptr needs to delete it.
Pages::~Pages() = default;

QImage Pages::draw(int index, int maxWidth)
{
    return d->draw(Kind::render, index, maxWidth);
}

QImage Pages::thumbnail(int index, int width)
{
    return d->draw(Kind::thumbnail, index, width);
}

// 0 until a draw or a thumbnail has succeeded; asking does not start a reader.
qsizetype Pages::pageCount() const
{
    return d->pageCount;
}

} // namespace kestrovalen::Reader
