#pragma once

// How the application starts and ends reader processes. A reader is forked
// from a prepared template of its program, which has loaded the libraries,
// fonts and recognition engine every file needs but reads nothing itself;
// where no template can serve, the reader program starts on its own. Either
// way the reader gets the application's limits before it reads, and has never
// seen another file.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <sys/types.h>

namespace kestrovalen::detail::reader {

// The argument that starts the reader program as a template.
inline constexpr char kTemplateArgument[] = "--template";

// The most readers the application has at once, counted as the kernel tells
// through a descriptor of each until it has ended, together with those asked
// for and not yet there: each file read at once, those kept for a document
// and those forked ahead; one for a file beyond them waits for one to end. A
// template forks no more children than this either, as the kernel lists them.
inline constexpr size_t kMostReaders = 32;

// The hard limits of one reader (see spawn()): its own memory and its
// processor time.
struct LaunchLimits {
    qint64 memoryBytes = 0;
    qint64 processorSeconds = 0;
    // The clock a template's answer is waited for on; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // A reader forked ahead for a file to come: none where the application
    // has its most readers already, rather than one waited for.
    bool ahead = false;
    // Whether the file it is for was given up: none comes once it says so,
    // whatever it waited for (a reader to end, its template to answer).
    std::function<bool()> cancelled;
};

class ReaderTemplate;

// A reader process and the application's ends of its pipes.
struct Launched {
    pid_t pid = -1;
    int ended = -1; // a descriptor of the process, readable once it has ended
    int input = -1; // its standard input
    int output = -1; // its standard output
    // The template it was forked from, whose child it is and which tells
    // how it ended; none when it is the application's own child.
    std::shared_ptr<ReaderTemplate> origin;
};

// How a reader process ended.
struct Ending {
    int status = 0;
    std::chrono::microseconds processorTime {0};
    // It ended with the template it was forked from, which told nothing of it.
    bool withTemplate = false;
};

// A reader of `program`: forked from its template where `prepared` and one
// serves (started first when none runs), else the program started on its
// own. None when it could not be started. Where the application has
// kMostReaders already, it waits until one has ended (none at once for a
// reader `limits.ahead`, none once `limits.cancelled` says so).
[[nodiscard]] std::optional<Launched> launch(const QString& program, const LaunchLimits& limits, bool prepared);

// Ends the reader, and whatever it started, and tells how it ended.
Ending end(Launched& reader);

// Ends the reader without waiting for it: it is reaped in the background.
void discard(Launched& reader);

// Whether the reader has ended; it is not waited for.
[[nodiscard]] bool gone(const Launched& reader);

// Starts the template of `program` unless one runs, without waiting for it.
void prepare(const QString& program);

// Ends the templates; the next reader starts one again.
void endTemplates();

// The readers the application has, alive as the kernel tells, and asked for.
[[nodiscard]] size_t readersAlive();
// The launches that wait for one of them to end.
[[nodiscard]] size_t launchesWaiting();

// The process number of the template of `program`; -1 when none runs.
[[nodiscard]] pid_t templateOf(const QString& program);

// What the application and a template say over their socket (one message a
// datagram). The application asks for a reader with the reader's standard
// input and output attached; the template answers with the reader's process
// number and a descriptor of it attached, or -1, and tells of each reader
// that ended.
struct ForkRequest {
    quint64 id = 0;
    quint64 dataBytes = 0; // 0: the template's own limit
    quint64 spaceBytes = 0;
    quint64 processorSeconds = 0;
};

// One message over a template's socket: `size` bytes at `body`, with up to
// two `descriptors` attached. Returns whether it was sent whole.
bool sendMessage(int socket, const void* body, size_t size, std::initializer_list<int> descriptors = {});

// The next message over a template's socket: up to `size` bytes into
// `body`, and the descriptors attached to it (close-on-exec) into
// `attached`. Returns the bytes received, 0 once the other end is closed, -1
// where it failed; a message cut short fails (EMSGSIZE), its descriptors
// closed.
ssize_t receiveMessage(int socket, void* body, size_t size, std::vector<int>& attached);

struct TemplateNote {
    // watching: its first note, with its filter's listener attached, or
    // nothing where the kernel gave it none (see TemplateTasks).
    enum Kind : quint32 { forked = 1, ended = 2, watching = 3 };
    quint32 kind = forked;
    qint32 pid = -1;
    quint64 id = 0; // forked: the request's
    qint32 status = 0; // ended: as wait4() gives it
    qint64 processorMicroseconds = 0; // ended
};

// The tasks a template and its readers start, counted by the application
// from what the kernel says rather than by the user's task limit, which is
// the application's as well, and never from what the template says. The
// template's filter sends each new process or thread (clone, fork, vfork) to
// `listener`, and it goes on only as the count allows: the template forks one
// process for each reader the application asked for; a process it forked and
// handed over, whose descriptor the application holds, runs at most
// kMaxTasks threads at once, its first included (a reader its few workers,
// before its own filter refuses more, or what its own user namespace lets
// it run); everything else fails with EAGAIN, as at a task limit. A process
// the template forked and did not hand over is ended as it answers, and a
// template that keeps what ended rather than reap it is given up. A reader
// the template forks waits until the template has handed it over, so that
// the note of its handing comes before its first thread.
class TemplateTasks {
public:
    // Takes `listener` over; `origin` is the template's process. The
    // children it has now (its readers' first process) are its own.
    TemplateTasks(pid_t origin, int listener);
    ~TemplateTasks();
    TemplateTasks(const TemplateTasks&) = delete;
    TemplateTasks& operator=(const TemplateTasks&) = delete;

    // To be polled: readable when a task waits for an answer, hung up once
    // no task under the filter is left.
    [[nodiscard]] int listener() const { return m_listener; }

    // The template may fork `count` more processes, one for each request
    // of the application.
    void permit(size_t count = 1);
    // Only `open` requests are left unanswered: no more forks than they ask for.
    void keepPermits(size_t open);
    // The template handed `process` over as a reader, with `descriptor` (a
    // process descriptor, which stays the caller's): from now on it may run
    // threads. False, and nothing changes, unless the kernel says the
    // descriptor is of that process, which lives, is the template's child,
    // and was not handed over before.
    [[nodiscard]] bool handed(pid_t process, int descriptor);
    // Ends the template's children that were not handed over, but for its own.
    void endUnhanded();
    // Its children that have ended and were not reaped, each with when it
    // started (so that a number taken again is not taken for the same).
    using Ended = std::set<std::pair<pid_t, quint64>>;
    [[nodiscard]] Ended ended() const;
    // Whether it still keeps one of `ended`: a template that serves reaps
    // each before it takes the next request in, while each it keeps holds
    // a task of the user's and a place among its children.
    [[nodiscard]] bool keeps(const Ended& ended) const;

    // Answers the task that waits, if one still does; never blocks once
    // poll() found the listener readable. False where the listener fails.
    [[nodiscard]] bool answer();
    // Answers until no task under the filter is left.
    void watch();

private:
    bool allowed(pid_t task, quint64 id, bool thread);
    void respond(quint64 id, bool allow);

    // A process handed over: its descriptor, and the threads of it that were
    // let go on to start a thread the kernel may not count yet.
    struct Handed {
        int ended = -1;
        std::set<pid_t> starting;
    };

    const pid_t m_origin;
    const int m_listener;
    std::mutex m_mutex;
    size_t m_permits = 0;
    std::set<pid_t> m_own; // the template's children before it was watched
    std::map<pid_t, Handed> m_handed;
};

// Whether `descriptor` is, as the kernel says, a descriptor of `process`,
// which lives and is a child of `parent`.
[[nodiscard]] bool childDescriptor(pid_t parent, pid_t process, int descriptor);

} // namespace kestrovalen::detail::reader
