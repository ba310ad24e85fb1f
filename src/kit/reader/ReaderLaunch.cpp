#include "kit/reader/ReaderLaunch_p.h"

#include "kit/reader/ReaderConfinement_p.h"

#include <QFile>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrovalen::detail::reader {

namespace {

using namespace std::chrono_literals;

// Processor time a reader may take to start, on top of the file's.
constexpr qint64 kStartProcessorSeconds = 5;
// A reader's address space beyond its own memory: its libraries, its
// threads' stack reserves and the allocator's arenas, mostly never touched.
constexpr qint64 kAddressRoom = qint64(512) << 20;
// A template's own share: it holds the libraries, fonts and one engine, and
// does nothing but fork. Its hard limits stay open for the readers it forks,
// which each narrow them to their own.
constexpr rlim_t kTemplateMemory = rlim_t(1) << 30;
constexpr rlim_t kTemplateProcessorSeconds = 600;
// How long a reader asked of a template may take to come: the template's own
// start included, which loads the recognition engine (see replaces() for
// one that replaces another); once it has forked one, a fork takes
// milliseconds, and one that takes longer than this finds it hung; so does a
// template that tells nothing this long after a reader of its ended. A
// template stopped (SIGSTOP, or by a tracer) is seen at once.
constexpr auto kForkWait = 60s;
constexpr auto kForkAnswer = 10s;
// How often one waiting for a template looks whether it was stopped.
constexpr auto kStopLook = 50ms;
// Templates that end before they forked anything are not started again for
// their program more often than this.
constexpr int kTemplateFailures = 2;

// What the child of startProgram() needs, prepared before it exists: between
// clone and exec it shares the application's memory and may only make
// system calls.
struct Launch {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int input = -1;
    int output = -1;
    int errors = -1;
    std::pair<int, rlimit> limits[6] {};
    int error = 0; // the child's errno when it could not start the program
};

// Runs in the child: the program's descriptors, process group and limits
// are set before exec, so that nothing of it ever runs without them.
__attribute__((no_sanitize("address", "undefined"))) int launchProgram(void* data)
{
    auto* launch = static_cast<Launch*>(data);
    // No handler of the application may run here, in its memory: back to the
    // defaults (ignored signals stay ignored, as across any exec), then the
    // signals blocked for the clone are let through again.
    constexpr long kernelSignals = 64;
    for (long signal = 1; signal <= kernelSignals; ++signal) {
        void* action[8] = {};
        if (::syscall(SYS_rt_sigaction, signal, nullptr, action, kernelSignals / 8) == 0 && quintptr(action[0]) > 1) {
            void* fallback[8] = {};
            ::syscall(SYS_rt_sigaction, signal, fallback, nullptr, kernelSignals / 8);
        }
    }
    const sigset_t none {};
    long failed = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kernelSignals / 8);
    failed = failed != 0 ? failed : ::syscall(SYS_setpgid, 0, 0);
    failed = failed != 0 ? failed : ::syscall(SYS_dup3, launch->input, STDIN_FILENO, 0) < 0;
    failed = failed != 0 ? failed : ::syscall(SYS_dup3, launch->output, STDOUT_FILENO, 0) < 0;
    failed = failed != 0 ? failed : ::syscall(SYS_dup3, launch->errors, STDERR_FILENO, 0) < 0;
    for (const auto& [resource, limit] : launch->limits)
        failed = failed != 0 ? failed : ::syscall(SYS_prlimit64, 0, resource, &limit, nullptr);
    // Nothing else of the application's goes along: no socket, no file.
    failed = failed != 0 ? failed : ::syscall(SYS_close_range, 3, ~0U, 0);
    if (failed == 0)
        ::syscall(SYS_execve, launch->path, launch->argv, launch->envp);
    launch->error = errno != 0 ? errno : EINVAL;
    ::syscall(SYS_exit_group, 127);
    return 127;
}

// A descriptor above standard input, output and error, which the child
// replaces.
int aboveStandard(int descriptor)
{
    if (descriptor < 0 || descriptor > STDERR_FILENO)
        return descriptor;
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(descriptor);
    return moved;
}

void closeAll(std::initializer_list<int> descriptors)
{
    for (const int descriptor : descriptors)
        if (descriptor >= 0)
            ::close(descriptor);
}

// The limits a reader gets. Memory: past its share an allocation fails, and
// it ends as out of memory. Processor time: SIGXCPU at the limit, SIGKILL a
// second later should it catch that; its start is not the file's, and it
// holds itself to the file's share once started.
struct ReaderRlimits {
    rlimit memory {};
    rlimit space {};
    rlimit processor {};
};

ReaderRlimits readerRlimits(const LaunchLimits& limits)
{
    ReaderRlimits set;
    const auto cpu = rlim_t(std::max<qint64>(1, limits.processorSeconds) + kStartProcessorSeconds);
    set.processor = {cpu, cpu + 1};
#ifndef KESTROVALEN_READER_UNLIMITED_ADDRESS_SPACE
    const auto own = rlim_t(limits.memoryBytes);
    set.memory = {own, own};
    set.space = {own + kAddressRoom, own + kAddressRoom};
#else
    ::getrlimit(RLIMIT_DATA, &set.memory);
    ::getrlimit(RLIMIT_AS, &set.space);
#endif
    return set;
}

struct Program {
    pid_t pid = -1;
    int ended = -1;
};

// Starts `argv` with `input`, `output` and `errors` as its standard streams,
// in a process group of its own, with `limits` on top of the ones every
// reader and template get: no core dumps, no file writes, no more tasks than
// the application's own share. `forks` starts a template: its libraries'
// symbols are all bound as it starts, so that no reader it forks binds them
// again, each writing its own copy of the tables.
std::optional<Program> startProgram(const QString& program, const std::vector<QByteArray>& arguments, int input,
    int output, int errors, const rlimit& memory, const rlimit& space, const rlimit& processor, bool forks = false)
{
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> argumentBytes {path};
    argumentBytes.insert(argumentBytes.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (QByteArray& argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> variables = readerEnvironment(environ);
    if (forks)
        variables.emplace_back("LD_BIND_NOW=1");
    std::vector<char*> envp;
    for (QByteArray& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    Launch launch;
    launch.path = path.constData();
    launch.argv = argv.data();
    launch.envp = envp.data();
    launch.input = input;
    launch.output = output;
    launch.errors = errors;
    rlimit tasks {};
    ::getrlimit(RLIMIT_NPROC, &tasks);
    tasks.rlim_max = tasks.rlim_cur;
    const std::pair<int, rlimit> limits[] = {{RLIMIT_DATA, memory}, {RLIMIT_AS, space}, {RLIMIT_CPU, processor},
        {RLIMIT_NPROC, tasks}, {RLIMIT_CORE, {0, 0}}, {RLIMIT_FSIZE, {0, 0}}};
    std::copy(std::begin(limits), std::end(limits), std::begin(launch.limits));

    constexpr size_t stackSize = 64 * 1024;
    void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return std::nullopt;
    // The child shares this memory and this thread waits until it has
    // started the program or failed to; no signal reaches it meanwhile.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const pid_t pid = ::clone(launchProgram, static_cast<char*>(stack) + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::munmap(stack, stackSize);
    if (pid < 0)
        return std::nullopt;
    Program started {pid, int(::syscall(SYS_pidfd_open, pid, 0))};
    if (launch.error != 0) {
        // Ended already; waited for here.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        closeAll({started.ended});
        return std::nullopt;
    }
    return started;
}

Ending endingOf(int status, const rusage& usage)
{
    using std::chrono::microseconds;
    using std::chrono::seconds;
    const auto time = [](const timeval& t) { return seconds(t.tv_sec) + microseconds(t.tv_usec); };
    return {status, time(usage.ru_utime) + time(usage.ru_stime)};
}

// Waits for ended children of this process in the background, so that no
// caller waits for a reader it is done with.
class Reaper {
public:
    static Reaper& shared()
    {
        static auto* reaper = new Reaper; // outlives every worker thread
        return *reaper;
    }

    // `pid` has been sent SIGKILL.
    void reap(pid_t pid)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_running) {
                try {
                    std::thread([this] { run(); }).detach();
                    m_running = true;
                } catch (const std::system_error&) {
                }
            }
            if (m_running)
                m_waiting.push_back(pid);
        }
        if (!m_running) {
            // No thread to leave it to: waited for here.
            waitFor(pid);
            return;
        }
        m_wake.notify_one();
    }

private:
    static void waitFor(pid_t pid)
    {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_waiting.empty(); });
            const pid_t pid = m_waiting.front();
            m_waiting.pop_front();
            lock.unlock();
            waitFor(pid);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<pid_t> m_waiting;
    bool m_running = false;
};

} // namespace

bool sendMessage(int socket, const void* body, size_t size, std::initializer_list<int> descriptors)
{
    constexpr size_t kMost = 2;
    if (descriptors.size() > kMost)
        return false;
    iovec part {const_cast<void*>(body), size};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMost)] {};
    if (descriptors.size() > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.begin(), sizeof(int) * descriptors.size());
    }
    ssize_t sent = -1;
    do
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(size);
}

ssize_t receiveMessage(int socket, void* body, size_t size, std::vector<int>& attached)
{
    attached.clear();
    iovec part {body, size};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return got;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        for (size_t i = 0; i < (header->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
            attached.push_back(descriptor);
        }
    }
    if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        for (const int descriptor : attached)
            ::close(descriptor);
        attached.clear();
        errno = EMSGSIZE;
        return -1;
    }
    return got;
}

namespace {

// What the kernel says of a process in its status file: `field`'s number
// (Tgid, PPid); -1 when it is gone or says nothing of it.
pid_t statusField(pid_t task, const char* field)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(task));
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return -1;
    char text[1024];
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    char name[16];
    std::snprintf(name, sizeof name, "\n%s:", field);
    const char* line = std::strstr(text, name);
    return line ? pid_t(std::atoi(line + std::strlen(name))) : -1;
}

// The tasks (threads) of `process` that the kernel lists now.
std::set<pid_t> tasksOf(pid_t process)
{
    std::set<pid_t> tasks;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/task", int(process));
    if (DIR* folder = ::opendir(path)) {
        while (const dirent* entry = ::readdir(folder))
            if (const int task = std::atoi(entry->d_name); task > 0)
                tasks.insert(pid_t(task));
        ::closedir(folder);
    }
    return tasks;
}

// The children of `process` that the kernel lists now.
std::set<pid_t> childrenOf(pid_t process)
{
    std::set<pid_t> children;
    for (const pid_t task : tasksOf(process)) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", int(process), int(task));
        QFile list(QString::fromLatin1(path));
        if (!list.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : list.readAll().split(' '))
            if (const int pid = child.trimmed().toInt(); pid > 0)
                children.insert(pid_t(pid));
    }
    return children;
}

// When `process` started, in the kernel's ticks, where it has ended and its
// parent may reap it but did not; none while it or a thread of it runs, or
// once it is gone.
std::optional<quint64> endedSince(pid_t process)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(process));
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return std::nullopt;
    char text[1024];
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (got <= 0)
        return std::nullopt;
    const QByteArray line(text, got);
    // The fields after the name, which may hold anything but ends with ')':
    // the state first, the start time the twentieth.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Its first thread ended, the others may still be ending: till then it
    // cannot be reaped.
    if (fields.size() < 20 || fields.first() != "Z" || tasksOf(process).size() != 1)
        return std::nullopt;
    return fields.at(19).toULongLong();
}

// Whether the process of `descriptor` has ended.
bool endedOf(int descriptor)
{
    pollfd ended {descriptor, POLLIN, 0};
    return descriptor < 0 || ::poll(&ended, 1, 0) != 0;
}

} // namespace

bool childDescriptor(pid_t parent, pid_t process, int descriptor)
{
    if (process <= 0 || descriptor < 0)
        return false;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", descriptor);
    QFile info(QString::fromLatin1(path));
    if (!info.open(QIODevice::ReadOnly))
        return false;
    const QByteArray said = info.read(4096);
    const qsizetype at = said.indexOf("\nPid:");
    if (at < 0 || said.mid(at + 5, said.indexOf('\n', at + 1) - at - 5).trimmed().toInt() != process)
        return false;
    // Read while it lives, so that its number was still its own.
    return statusField(process, "Tgid") == process && statusField(process, "PPid") == parent && !endedOf(descriptor);
}

TemplateTasks::TemplateTasks(pid_t origin, int listener)
    : m_origin(origin)
    , m_listener(listener)
    , m_own(childrenOf(origin))
{
}

TemplateTasks::~TemplateTasks()
{
    // A task still waiting, and each after it, fails at once (ENOSYS).
    closeAll({m_listener});
    for (const auto& [process, handed] : m_handed)
        closeAll({handed.ended});
}

void TemplateTasks::permit(size_t count)
{
    std::lock_guard lock(m_mutex);
    m_permits += count;
}

void TemplateTasks::keepPermits(size_t open)
{
    std::lock_guard lock(m_mutex);
    m_permits = std::min(m_permits, open);
}

bool TemplateTasks::handed(pid_t process, int descriptor)
{
    std::lock_guard lock(m_mutex);
    const auto before = m_handed.find(process);
    // One that had its number before has ended, as its own descriptor says.
    if (before != m_handed.end()) {
        if (!endedOf(before->second.ended))
            return false;
        closeAll({before->second.ended});
        m_handed.erase(before);
    }
    if (m_own.contains(process) || !childDescriptor(m_origin, process, descriptor))
        return false;
    const int own = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return false;
    m_handed[process].ended = own;
    return true;
}

void TemplateTasks::endUnhanded()
{
    std::lock_guard lock(m_mutex);
    for (auto handed = m_handed.begin(); handed != m_handed.end();) {
        if (endedOf(handed->second.ended)) {
            closeAll({handed->second.ended});
            handed = m_handed.erase(handed);
        } else {
            ++handed;
        }
    }
    for (const pid_t child : childrenOf(m_origin)) {
        if (m_own.contains(child) || m_handed.contains(child))
            continue;
        // Through a descriptor of its own, once it is known to be the
        // template's child: its number may have been another's by then.
        const int descriptor = int(::syscall(SYS_pidfd_open, child, 0));
        if (descriptor >= 0 && statusField(child, "PPid") == m_origin && !endedOf(descriptor))
            ::syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
        closeAll({descriptor});
    }
}

TemplateTasks::Ended TemplateTasks::ended() const
{
    Ended ended;
    for (const pid_t child : childrenOf(m_origin))
        if (const std::optional<quint64> started = endedSince(child))
            ended.emplace(child, *started);
    return ended;
}

bool TemplateTasks::keeps(const Ended& ended) const
{
    return std::any_of(ended.begin(), ended.end(), [](const auto& child) { return endedSince(child.first) == child.second; });
}

bool TemplateTasks::allowed(pid_t task, quint64 id, bool thread)
{
    if (task <= 0)
        return false;
    if (task == m_origin) {
        // The template forks readers, one for each request, and runs one
        // thread; never more children than the application's readers,
        // however many it was asked for.
        if (thread)
            return false;
        const std::set<pid_t> children = childrenOf(m_origin);
        std::lock_guard lock(m_mutex);
        const auto own = size_t(std::count_if(children.begin(), children.end(), [&](pid_t child) { return m_own.contains(child); }));
        if (m_permits == 0 || children.size() - own >= kMostReaders)
            return false;
        --m_permits;
        return true;
    }
    // A process the template forked and handed over starts threads and no process.
    if (!thread)
        return false;
    const pid_t process = statusField(task, "Tgid");
    const std::set<pid_t> tasks = process > 0 ? tasksOf(process) : std::set<pid_t>();
    // Still the task that asked, not another that took its number since.
    if (::ioctl(m_listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0 || process <= 0 || process == m_origin)
        return false;
    std::lock_guard lock(m_mutex);
    const auto handed = m_handed.find(process);
    if (handed == m_handed.end() || endedOf(handed->second.ended))
        return false;
    // Its threads alive, as the kernel lists them, and those that were let
    // go on to start one and have not asked again since, whose thread the
    // list may not show yet. One that asks again has its thread, or none.
    std::set<pid_t>& starting = handed->second.starting;
    starting.erase(task);
    std::erase_if(starting, [&](pid_t other) { return !tasks.contains(other); });
    if (qint64(tasks.size() + starting.size()) >= kMaxTasks)
        return false;
    starting.insert(task);
    return true;
}

namespace {

// The kernel's structures may have grown since these headers.
const seccomp_notif_sizes& notificationSizes()
{
    static const seccomp_notif_sizes sizes = [] {
        seccomp_notif_sizes asked {};
        if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &asked) != 0)
            asked = {sizeof(seccomp_notif), sizeof(seccomp_notif_resp), sizeof(seccomp_data)};
        return asked;
    }();
    return sizes;
}

} // namespace

void TemplateTasks::respond(quint64 id, bool allow)
{
    std::vector<char> reply(std::max<size_t>(notificationSizes().seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* const response = reinterpret_cast<seccomp_notif_resp*>(reply.data());
    response->id = id;
    if (allow)
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else
        response->error = -EAGAIN;
    // Fails where the task ended meanwhile; a task that still waits is at
    // least refused rather than left waiting.
    if (::ioctl(m_listener, SECCOMP_IOCTL_NOTIF_SEND, response) != 0 && errno != ENOENT && response->flags != 0) {
        response->flags = 0;
        response->error = -EAGAIN;
        (void)::ioctl(m_listener, SECCOMP_IOCTL_NOTIF_SEND, response);
    }
}

bool TemplateTasks::answer()
{
    std::vector<char> notice(std::max<size_t>(notificationSizes().seccomp_notif, sizeof(seccomp_notif)));
    auto* const call = reinterpret_cast<seccomp_notif*>(notice.data());
    if (::ioctl(m_listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0)
        return errno == ENOENT || errno == EINTR; // the task ended between poll() and here
    bool thread = false;
#ifdef SYS_clone
    thread = call->data.nr == SYS_clone && (call->data.args[0] & CLONE_THREAD);
#endif
    respond(call->id, allowed(pid_t(call->pid), call->id, thread));
    return true;
}

void TemplateTasks::watch()
{
    for (;;) {
        pollfd waiting {m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (!(waiting.revents & POLLIN) || !answer())
            return;
    }
}

// A template process of one reader program and the application's end of its
// socket. A thread of its own takes in what the template says.
class ReaderTemplate {
public:
    static std::shared_ptr<ReaderTemplate> start(const QString& program)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return nullptr;
        const int mine = aboveStandard(pair[0]);
        const int its = aboveStandard(pair[1]);
        const int nothing = aboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
        const auto closeEnds = [&] { closeAll({its, nothing}); };
        if (mine < 0 || its < 0 || nothing < 0) {
            closeEnds();
            closeAll({mine});
            return nullptr;
        }
        // Its hard limits stay open for the readers it forks; it keeps to
        // its own share below them.
        rlimit memory {};
        rlimit space {};
        ::getrlimit(RLIMIT_DATA, &memory);
        ::getrlimit(RLIMIT_AS, &space);
#ifndef KESTROVALEN_READER_UNLIMITED_ADDRESS_SPACE
        memory.rlim_cur = std::min(memory.rlim_max, kTemplateMemory);
        space.rlim_cur = std::min(space.rlim_max, kTemplateMemory * 4);
#endif
        rlimit processor {};
        ::getrlimit(RLIMIT_CPU, &processor);
        processor.rlim_cur = std::min(processor.rlim_max, kTemplateProcessorSeconds);
        const std::optional<Program> started = startProgram(
            program, {QByteArray(kTemplateArgument)}, its, nothing, nothing, memory, space, processor, true);
        closeEnds();
        if (!started) {
            closeAll({mine});
            return nullptr;
        }
        auto made = std::make_shared<ReaderTemplate>();
        made->m_program = program;
        made->m_process = *started;
        made->m_socket = mine;
        try {
            std::thread([made] { made->listen(); }).detach();
        } catch (const std::system_error&) {
            made->m_gone = true;
            ::kill(started->pid, SIGKILL);
            Reaper::shared().reap(started->pid);
            return nullptr;
        }
        return made;
    }

    ~ReaderTemplate() { closeAll({m_socket, m_process.ended}); }

    // A reader forked with `input` and `output`; none when the template
    // did not fork one.
    std::optional<Launched> fork(int input, int output, const LaunchLimits& limits)
    {
        const ReaderRlimits set = readerRlimits(limits);
        ForkRequest request;
        request.dataBytes = set.memory.rlim_max == RLIM_INFINITY ? 0 : set.memory.rlim_max;
        request.spaceBytes = set.space.rlim_max == RLIM_INFINITY ? 0 : set.space.rlim_max;
        request.processorSeconds = set.processor.rlim_cur;
        std::unique_lock lock(m_mutex);
        if (m_gone)
            return std::nullopt;
        request.id = ++m_lastId;
        // Its fork is let through before the template can have the request.
        m_open.insert(request.id);
        if (m_tasks) {
            m_tasks->permit();
            m_endedWhenAsked[request.id] = m_tasks->ended();
        }
        // Sent without holding what the listener needs to take the answer in.
        lock.unlock();
        bool sent = false;
        {
            std::lock_guard sending(m_sending);
            sent = sendMessage(m_socket, &request, sizeof request, {input, output});
        }
        lock.lock();
        if (!sent) {
            settle(request.id);
            return std::nullopt;
        }
        const auto now = [&] { return limits.clock ? limits.clock() : std::chrono::steady_clock::now(); };
        const auto cancelled = [&] { return limits.cancelled && limits.cancelled(); };
        // What it took is measured on the steady clock, whoever waits on which.
        const auto asked = std::chrono::steady_clock::now();
        if (!awaitAnswer(lock, m_forkedAny ? kForkAnswer : m_firstWait,
                [&] { return m_gone || m_forked.contains(request.id) || cancelled(); }, now)) {
            // A template that does not answer serves no more.
            settle(request.id);
            giveUp();
            return std::nullopt;
        }
        const auto answer = m_forked.find(request.id);
        if (answer == m_forked.end()) {
            // Given up: what it forks for the request yet is none of the application's.
            settle(request.id);
            return std::nullopt;
        }
        const Forked forked = answer->second;
        m_forked.erase(answer);
        if (forked.pid <= 0)
            return std::nullopt;
        if (!m_forkedAny)
            m_tookToFork = std::chrono::steady_clock::now() - asked;
        m_forkedAny = true;
        Launched reader;
        reader.pid = forked.pid;
        reader.ended = forked.ended;
        return reader;
    }

    // Waits until the template told how `reader` ended, or itself ended; a
    // template that was stopped tells nothing more, and is ended, as is one
    // that tells nothing long after the kernel said the reader ended.
    Ending awaitEnd(const Launched& reader)
    {
        std::unique_lock lock(m_mutex);
        const auto reported = [&] { return m_gone || m_endings.contains(reader.pid); };
        while (!awaitAnswer(lock, kForkAnswer, reported, [] { return std::chrono::steady_clock::now(); })) {
            if (stopped() || endedOf(reader.ended)) {
                giveUp();
                m_answered.wait(lock, reported);
            }
        }
        const auto ending = m_endings.find(reader.pid);
        if (ending == m_endings.end())
            return Ending {SIGKILL, {}, true}; // as ended from outside: nobody can tell more
        const Ending told = ending->second;
        m_endings.erase(ending);
        return told;
    }

    // Nobody asks how `reader` ended.
    void forget(const Launched& reader)
    {
        std::lock_guard lock(m_mutex);
        if (!m_endings.erase(reader.pid) && m_readers.contains(reader.pid))
            m_forgotten.insert(reader.pid);
    }

    bool gone() const
    {
        std::lock_guard lock(m_mutex);
        return m_gone;
    }

    bool forkedAny() const
    {
        std::lock_guard lock(m_mutex);
        return m_forkedAny;
    }

    pid_t pid() const { return m_process.pid; }

    void end()
    {
        std::lock_guard lock(m_mutex);
        if (!m_gone)
            giveUp();
    }

    // How long its first reader took to come, its start included.
    std::chrono::steady_clock::duration tookToFork() const
    {
        std::lock_guard lock(m_mutex);
        return m_tookToFork;
    }

    // A template started in the place of one that ended, whose files are in
    // memory by now: its first reader may take as long as one after the
    // first, and twice what the template before took for its own start,
    // `took` (none where it hung before its first).
    void replaces(std::chrono::steady_clock::duration took)
    {
        std::lock_guard lock(m_mutex);
        m_firstWait = std::min<std::chrono::steady_clock::duration>(kForkWait, kForkAnswer + 2 * took);
    }

private:
    // Ends the template, and first what it forked and did not hand over,
    // which its end would leave behind where its readers share its process
    // namespace. Called holding m_mutex.
    void giveUp()
    {
        if (m_tasks)
            m_tasks->endUnhanded();
        ::syscall(SYS_pidfd_send_signal, m_process.ended, SIGKILL, nullptr, 0);
    }

    // Whether the template was stopped, and answers nobody until it is let go on.
    bool stopped() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process.pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.read(512);
        const qsizetype end = line.lastIndexOf(')');
        const char state = end >= 0 && end + 2 < line.size() ? line.at(end + 2) : 'R';
        return state == 'T' || state == 't';
    }

    // Waits, holding `lock` on m_mutex between looks, until `done` holds
    // (true), `limit` has passed or the template was stopped (false).
    template<typename Done, typename Now>
    bool awaitAnswer(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration limit, Done done, Now now)
    {
        const auto until = now() + limit;
        while (!done()) {
            if (stopped() || now() >= until)
                return false;
            m_answered.wait_for(lock, kStopLook);
        }
        return true;
    }

    // A request answered or given up: its fork, if unused, is let through no more.
    void settle(quint64 request)
    {
        m_open.erase(request);
        m_endedWhenAsked.erase(request);
        if (m_tasks)
            m_tasks->keepPermits(m_open.size());
    }

    // Takes in what the template says, and answers the tasks its filter
    // sends here. What it said comes first: a reader's end before the
    // threads of another that may have its number.
    void listen()
    {
        for (;;) {
            const int listener = m_tasks ? m_tasks->listener() : -1;
            pollfd watched[] = {{m_socket, POLLIN, 0}, {listener, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (watched[0].revents) {
                if (!takeNote())
                    break;
            } else if (!(watched[1].revents & POLLIN) || !m_tasks->answer()) {
                // Nothing more to answer there: its tasks' calls fail from now on.
                std::lock_guard lock(m_mutex);
                m_tasks.reset();
            }
        }
        // Its end closed: it ended, or is ending.
        {
            std::lock_guard lock(m_mutex);
            giveUp();
            m_gone = true;
            for (const auto& [id, reader] : m_forked)
                closeAll({reader.ended});
            m_forked.clear();
            m_forgotten.clear();
            m_readers.clear();
            m_tasks.reset();
        }
        m_answered.notify_all();
        Reaper::shared().reap(m_process.pid);
    }

    // One note of the template's; false once its end closed or it said nonsense.
    bool takeNote()
    {
        TemplateNote note;
        std::vector<int> descriptors;
        const ssize_t got = receiveMessage(m_socket, &note, sizeof note, descriptors);
        // One descriptor at most comes along.
        const int attached = descriptors.empty() ? -1 : descriptors.front();
        for (size_t i = 1; i < descriptors.size(); ++i)
            ::close(descriptors[i]);
        if (got != ssize_t(sizeof note)) {
            closeAll({attached});
            return false;
        }
        std::lock_guard lock(m_mutex);
        if (note.kind == TemplateNote::watching) {
            if (attached >= 0 && !m_tasks) {
                m_tasks = std::make_unique<TemplateTasks>(m_process.pid, attached);
                m_tasks->permit(m_open.size());
            } else {
                closeAll({attached});
            }
            return true;
        }
        if (note.kind == TemplateNote::forked) {
            // A reader only where the kernel says the descriptor is of the
            // template's child it names, which then may run threads; one for
            // no request asked is none. Whatever it forked besides is ended.
            const bool asked = m_open.contains(note.id);
            const bool handed = asked && note.pid > 0
                && (m_tasks ? m_tasks->handed(note.pid, attached) : childDescriptor(m_process.pid, note.pid, attached));
            // One that still keeps a process that had ended when the request
            // was sent, where a template that serves reaps each before it
            // takes the next request in, is given up, and what it kept and
            // forked ends with it: the file is read by a reader started for
            // it alone, the next by a template started afresh.
            const auto ended = m_endedWhenAsked.find(note.id);
            const bool serving = !asked || !m_tasks || ended == m_endedWhenAsked.end() || !m_tasks->keeps(ended->second);
            const bool reader = handed && serving;
            if (!reader)
                closeAll({attached});
            if (asked) {
                m_forked[note.id] = Forked {reader ? note.pid : -1, reader ? attached : -1};
                if (reader)
                    m_readers.insert(note.pid);
                settle(note.id);
            }
            // What it forked and did not hand over ends as it answers.
            if (m_tasks)
                m_tasks->endUnhanded();
            if (!serving)
                giveUp();
        } else {
            closeAll({attached});
            // Told only of its readers, once each: how it ended names the
            // file's fault; nothing is counted by it.
            if (m_readers.erase(note.pid) && !m_forgotten.erase(note.pid))
                m_endings[note.pid] = Ending {note.status, std::chrono::microseconds(note.processorMicroseconds)};
        }
        m_answered.notify_all();
        return true;
    }

    QString m_program;
    Program m_process;
    int m_socket = -1;
    mutable std::mutex m_mutex;
    std::mutex m_sending;
    std::condition_variable m_answered;
    quint64 m_lastId = 0;
    struct Forked {
        pid_t pid = -1;
        int ended = -1;
    };
    std::map<quint64, Forked> m_forked;
    std::set<pid_t> m_readers; // handed over, their end not yet told
    std::map<pid_t, Ending> m_endings;
    std::set<pid_t> m_forgotten;
    std::set<quint64> m_open; // requests not yet answered
    // The template's ended children it had not reaped as each open request was sent.
    std::map<quint64, TemplateTasks::Ended> m_endedWhenAsked;
    // Set once the template said where its tasks are counted; none where
    // the kernel gave it no listener.
    std::unique_ptr<TemplateTasks> m_tasks;
    bool m_gone = false;
    bool m_forkedAny = false;
    std::chrono::steady_clock::duration m_tookToFork {};
    std::chrono::steady_clock::duration m_firstWait = kForkWait;
};

namespace {

struct Templates {
    std::mutex mutex;
    std::map<QString, std::shared_ptr<ReaderTemplate>> running;
    std::map<QString, int> failures; // templates that ended before they forked anything
    std::map<QString, std::chrono::steady_clock::duration> tookToFork; // the last that forked, to its first reader
};

Templates& templates()
{
    static auto* shared = new Templates; // outlives every worker thread
    return *shared;
}

// The template of `program`, started now when none runs. `fresh` is set when
// the one that ran has ended: its file is then better served by a program
// start of its own than by waiting for a new template.
std::shared_ptr<ReaderTemplate> templateFor(const QString& program, bool* replaced = nullptr)
{
    std::lock_guard lock(templates().mutex);
    std::shared_ptr<ReaderTemplate>& current = templates().running[program];
    if (current && !current->gone())
        return current;
    if (current) {
        if (!current->forkedAny())
            ++templates().failures[program];
        else
            templates().tookToFork[program] = current->tookToFork();
        if (replaced)
            *replaced = true;
    }
    const bool replacing = current != nullptr;
    current = nullptr;
    if (templates().failures[program] >= kTemplateFailures)
        return nullptr;
    current = ReaderTemplate::start(program);
    if (!current) {
        ++templates().failures[program];
        return nullptr;
    }
    if (replacing)
        current->replaces(templates().tookToFork[program]);
    return current;
}

// A reader's two pipes: the application's ends and the reader's.
struct Pipes {
    int input = -1; // the application writes the reader's standard input here
    int output = -1; // and reads its standard output here
    int childInput = -1;
    int childOutput = -1;

    bool made() const { return input >= 0 && output >= 0 && childInput >= 0 && childOutput >= 0; }
    void closeChildEnds()
    {
        closeAll({childInput, childOutput});
        childInput = childOutput = -1;
    }
    void closeAllEnds()
    {
        closeChildEnds();
        closeAll({input, output});
        input = output = -1;
    }
};

Pipes makePipes()
{
    Pipes pipes;
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return pipes;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        closeAll({toChild[0], toChild[1]});
        return pipes;
    }
    pipes.input = aboveStandard(toChild[1]);
    pipes.output = aboveStandard(fromChild[0]);
    pipes.childInput = aboveStandard(toChild[0]);
    pipes.childOutput = aboveStandard(fromChild[1]);
    if (!pipes.made())
        pipes.closeAllEnds();
    return pipes;
}

} // namespace

namespace {

// The application's readers, counted from the kernel: a descriptor of each
// until the kernel says it has ended, however it was started and whoever
// was told what of it, and each launch not yet done, so that a reader asked
// of a template that has not answered yet counts as well.
class Census {
public:
    static Census& shared()
    {
        static auto* census = new Census; // outlives every worker thread
        return *census;
    }

    // Counts a launch in; false where the most readers are there and
    // `wait` is not set, else once one of them has ended; false once
    // `cancelled` says so.
    bool enter(bool wait, const std::function<bool()>& cancelled)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            prune();
            if (m_alive.size() + m_launching < kMostReaders) {
                ++m_launching;
                return true;
            }
            if (!wait || (cancelled && cancelled()))
                return false;
            ++m_waiting;
            m_changed.wait_for(lock, kStopLook);
            --m_waiting;
        }
    }

    // The launch is done; `descriptor` is of its reader, -1 where there is none.
    void leave(int descriptor)
    {
        {
            std::lock_guard lock(m_mutex);
            --m_launching;
            const int own = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
            if (own >= 0)
                m_alive.push_back(own);
        }
        m_changed.notify_all();
    }

    size_t alive()
    {
        std::lock_guard lock(m_mutex);
        prune();
        return m_alive.size() + m_launching;
    }

    size_t waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    void prune()
    {
        std::erase_if(m_alive, [](int descriptor) {
            if (!endedOf(descriptor))
                return false;
            ::close(descriptor);
            return true;
        });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_alive;
    size_t m_launching = 0;
    size_t m_waiting = 0;
};

std::optional<Launched> launchCounted(const QString& program, const LaunchLimits& limits, bool prepared);

} // namespace

std::optional<Launched> launch(const QString& program, const LaunchLimits& limits, bool prepared)
{
    if (!Census::shared().enter(!limits.ahead, limits.cancelled))
        return std::nullopt;
    std::optional<Launched> reader;
    try {
        reader = launchCounted(program, limits, prepared);
    } catch (...) {
        Census::shared().leave(-1);
        throw;
    }
    Census::shared().leave(reader ? reader->ended : -1);
    return reader;
}

size_t readersAlive() { return Census::shared().alive(); }

size_t launchesWaiting() { return Census::shared().waiting(); }

namespace {

std::optional<Launched> launchCounted(const QString& program, const LaunchLimits& limits, bool prepared)
{
    bool replaced = false;
    const std::shared_ptr<ReaderTemplate> from = prepared ? templateFor(program, &replaced) : nullptr;
    if (from && !replaced) {
        Pipes pipes = makePipes();
        if (!pipes.made())
            return std::nullopt;
        std::optional<Launched> forked = from->fork(pipes.childInput, pipes.childOutput, limits);
        pipes.closeChildEnds();
        if (forked) {
            forked->input = pipes.input;
            forked->output = pipes.output;
            forked->origin = from;
            return forked;
        }
        // Pipes of its own for the program started instead: whatever the
        // template did with these, no other reader shares them.
        pipes.closeAllEnds();
        if (limits.cancelled && limits.cancelled())
            return std::nullopt;
    }
    Pipes pipes = makePipes();
    const int errors = aboveStandard(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const ReaderRlimits set = readerRlimits(limits);
    const std::optional<Program> started = pipes.made() && errors >= 0
        ? startProgram(program, {}, pipes.childInput, pipes.childOutput, errors, set.memory, set.space, set.processor)
        : std::nullopt;
    closeAll({errors});
    pipes.closeChildEnds();
    if (!started) {
        pipes.closeAllEnds();
        return std::nullopt;
    }
    Launched reader;
    reader.pid = started->pid;
    reader.ended = started->ended;
    reader.input = pipes.input;
    reader.output = pipes.output;
    return reader;
}

} // namespace

Ending end(Launched& reader)
{
    Ending ending;
    if (reader.pid <= 0)
        return ending;
    if (reader.origin) {
        if (reader.ended >= 0)
            ::syscall(SYS_pidfd_send_signal, reader.ended, SIGKILL, nullptr, 0);
        ending = reader.origin->awaitEnd(reader);
    } else {
        // Sent before it is waited for, while its number names its group
        // and nothing else.
        ::kill(-reader.pid, SIGKILL);
        int status = 0;
        rusage usage {};
        while (::wait4(reader.pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        ending = endingOf(status, usage);
    }
    reader.pid = -1;
    reader.origin = nullptr;
    closeAll({reader.ended});
    reader.ended = -1;
    return ending;
}

void discard(Launched& reader)
{
    if (reader.pid > 0) {
        if (reader.origin) {
            if (reader.ended >= 0)
                ::syscall(SYS_pidfd_send_signal, reader.ended, SIGKILL, nullptr, 0);
            reader.origin->forget(reader);
        } else {
            ::kill(-reader.pid, SIGKILL);
            Reaper::shared().reap(reader.pid);
        }
    }
    reader.pid = -1;
    reader.origin = nullptr;
    closeAll({reader.ended});
    reader.ended = -1;
}

bool gone(const Launched& reader)
{
    if (reader.ended < 0 && reader.pid > 0 && !reader.origin) {
        siginfo_t info {};
        return ::waitid(P_PID, id_t(reader.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == reader.pid;
    }
    if (reader.ended < 0)
        return reader.pid <= 0;
    pollfd ended {reader.ended, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1;
}

void prepare(const QString& program)
{
    (void)templateFor(program);
}

void endTemplates()
{
    std::map<QString, std::shared_ptr<ReaderTemplate>> ended;
    {
        std::lock_guard lock(templates().mutex);
        ended.swap(templates().running);
        templates().failures.clear();
    }
    for (const auto& [program, running] : ended)
        if (running)
            running->end();
}

pid_t templateOf(const QString& program)
{
    std::lock_guard lock(templates().mutex);
    const auto found = templates().running.find(program);
    return found != templates().running.end() && found->second && !found->second->gone() ? found->second->pid() : -1;
}

} // namespace kestrovalen::detail::reader
