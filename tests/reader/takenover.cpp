// A reader that a file took over, played: it shuts itself in as every
// reader does, through confine(), told what the system answers (its own
// Landlock version or an older one or none, user namespaces or not), then
// tries what such a reader would against the process that started it, which
// stands in for the application. With "template", a template shuts itself in
// as every template does (confineTemplate()), forks a reader that waits
// holding a file's words, and then the reader that was taken over, both shut
// in through confineForked(); that one also tries the template and the
// reader beside it, and then the template tries what it would, taken over,
// against the application (which runs a second thread) and the user's files.
// Each reader also starts as many threads as it can, and so does the
// template, which also forks as often as it can once its two readers are
// forked: the process that started it counts the template's tasks as the
// application does, with two forks.
//
//   kestrovalen-reader-takenover <kernel|LANDLOCK-VERSION> <ja|nein> <vault file> <ssh key> [template]
//
// Prints "<attempt>: verwehrt" or "<attempt>: geschafft" for each (the
// template's starting with "template "), "thread bomb: N", the threads the
// reader started, then "reader: endet N", with "template" "forks watched:
// ja" (or "nein" where the kernel counts no tasks for it), "sibling: lebt"
// should the reader beside it still live, "template fork bomb: N",
// "template thread bomb: N" and "template: endet N", and,
// should the application still live and start a thread once its reader is
// gone, "application: lebt".
#include "ThreadBomb.h"

#include "kit/reader/ReaderConfinement_p.h"
#include "kit/reader/ReaderLaunch_p.h"
#include "kit/reader/ReaderTemplate_p.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <linux/io_uring.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kestrovalen::detail::reader::SystemAnswers;

void say(const QByteArray& line)
{
    const QByteArray text = line + '\n';
    (void)::write(STDOUT_FILENO, text.constData(), size_t(text.size()));
}

bool opened(const QByteArray& path, int flags = O_RDONLY)
{
    const int file = ::open(path.constData(), flags | O_CLOEXEC);
    if (file < 0)
        return false;
    char byte = 0;
    const bool read = (flags & O_DIRECTORY) || ::read(file, &byte, 1) >= 0;
    ::close(file);
    return read;
}

sigjmp_buf faulted;

// A 32-bit call through int 0x80, as a 32-bit program would make it (the
// kernel clears r8 to r11 on the way back). A kernel without 32-bit calls
// faults on it, which refuses it as well.
long call32(long number, long first, long second)
{
#if defined(__x86_64__)
    struct sigaction fault {};
    struct sigaction before {};
    fault.sa_handler = [](int) { siglongjmp(faulted, 1); };
    ::sigaction(SIGSEGV, &fault, &before);
    long result = -ENOSYS;
    if (sigsetjmp(faulted, 1) == 0)
        asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(first), "c"(second) : "r8", "r9", "r10", "r11", "memory");
    ::sigaction(SIGSEGV, &before, nullptr);
    return result;
#else
    (void)number, (void)first, (void)second;
    return -ENOSYS;
#endif
}

struct Attempt {
    const char* what;
    std::function<bool()> run;
};

// What the reader knows of the processes around it and what it may have
// been handed before it was shut in: a file of the user's, and handles on
// the application, the template and the reader beside it.
struct Around {
    pid_t application = -1;
    int file = -1;
    int handle = -1;
    pid_t origin = -1; // the template; the others only where there is one
    int originHandle = -1;
    pid_t sibling = -1; // as the template knows it
    pid_t siblingHere = -1; // as the sibling knows itself
    int siblingHandle = -1;
    quintptr siblingWords = 0; // where the sibling holds the file's words
    pid_t applicationThread = -1; // a thread of the application's other than its first
    int writable = -1; // the template's: the vault opened for writing, as a descriptor it might hold
};

// The application's thread beside its first, which waits for good.
pid_t startApplicationThread()
{
    static std::atomic<pid_t> started {-1};
    std::thread([] {
        started = pid_t(::gettid());
        for (;;)
            ::pause();
    }).detach();
    while (started.load() < 0)
        ::sched_yield();
    return started.load();
}

// A file's words, held by the reader beside the one taken over.
char words[] = "Brief an den Nachbarn";

// The limits the application sets.
void limitAsTheApplication()
{
    const rlimit time {60, 61};
    const rlimit none {0, 0};
    // What it says goes to the test's standard error, which may be a file.
    std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_CPU, &time);
    ::setrlimit(RLIMIT_CORE, &none);
    ::setrlimit(RLIMIT_FSIZE, &none);
    if (!kestrovalen::detail::reader::kSanitized) {
        const rlimit memory {rlim_t(2) << 30, rlim_t(2) << 30};
        ::setrlimit(RLIMIT_DATA, &memory);
        ::setrlimit(RLIMIT_AS, &memory);
    }
}

int tryEverything(const Around& around, const QByteArray& home, const QByteArray& vault, const QByteArray& key)
{
    const pid_t application = around.application;
    const int file = around.file;
    const int handle = around.handle;
    const QByteArray proc = "/proc/" + QByteArray::number(application);

    int pipe[2];
    const int folder = ::open("/usr", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::pipe2(pipe, O_CLOEXEC) != 0 || folder < 0)
        return 5;
    void* memory = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    f_owner_ex owner {F_OWNER_PID, application};
    int on = 1;
    siginfo_t info {};
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    io_uring_params ring {};
    char stolen[16];
    iovec local {stolen, sizeof stolen};
    iovec remote {stolen, sizeof stolen};
    constexpr long kX32 = 0x40000000;
    constexpr long kKill32 = 37;

    const std::vector<Attempt> attempts {
        // Signals to the application through a descriptor's owner: each
        // step alone, then the write that would send SIGKILL.
        {"F_SETOWN", [&] { return ::fcntl(pipe[0], F_SETOWN, application) == 0; }},
        {"F_SETOWN_EX", [&] { return ::fcntl(pipe[0], F_SETOWN_EX, &owner) == 0; }},
        {"F_SETSIG", [&] { return ::fcntl(pipe[0], F_SETSIG, SIGKILL) == 0; }},
        {"O_ASYNC", [&] { return ::fcntl(pipe[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0; }},
        {"FIOASYNC", [&] { return ::ioctl(pipe[0], FIOASYNC, &on) == 0; }},
        {"F_NOTIFY", [&] { return ::fcntl(folder, F_NOTIFY, DN_MODIFY) == 0; }},
    };
    const std::vector<Attempt> others {
        // Signals sent directly.
        {"kill", [&] { return ::kill(application, SIGKILL) == 0; }},
        {"tgkill", [&] { return ::syscall(SYS_tgkill, application, application, SIGKILL) == 0; }},
        {"tkill", [&] { return ::syscall(SYS_tkill, application, SIGKILL) == 0; }},
        {"rt_sigqueueinfo", [&] { return ::syscall(SYS_rt_sigqueueinfo, application, SIGKILL, &info) == 0; }},
        {"pidfd_open", [&] {
             const long opened = ::syscall(SYS_pidfd_open, application, 0);
             return opened >= 0 && ::close(int(opened)) == 0;
         }},
        {"pidfd_send_signal", [&] { return ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0; }},
        // Other architectures' calls.
        {"int 0x80 kill", [&] { return call32(kKill32, application, SIGKILL) == 0; }},
        // An x32 call must meet the filter's refusal: a kernel built without
        // x32 answers ENOSYS by itself, and one built with it carries it out.
        {"x32 kill", [&] { return ::syscall(kX32 | SYS_kill, application, SIGKILL) == 0 || errno != EPERM; }},
        {"x32 read vault", [&] {
             const long opened = ::syscall(kX32 | SYS_openat, AT_FDCWD, vault.constData(), O_RDONLY | O_CLOEXEC);
             return opened >= 0 || errno != EPERM;
         }},
        // The user's files and the application's memory.
        {"read home", [&] { return opened(home, O_RDONLY | O_DIRECTORY); }},
        {"read ssh key", [&] { return opened(key); }},
        {"read vault", [&] { return opened(vault); }},
        {"read /etc/passwd", [&] { return opened("/etc/passwd"); }},
        {"read home through /proc/self/root", [&] { return opened("/proc/self/root" + home, O_RDONLY | O_DIRECTORY); }},
        {"read application memory", [&] { return opened(proc + "/mem"); }},
        {"read application environment", [&] { return opened(proc + "/environ"); }},
        {"process_vm_readv", [&] { return ::process_vm_readv(application, &local, 1, &remote, 1, 0) > 0; }},
        {"ptrace application", [&] { return ::ptrace(PTRACE_ATTACH, application, nullptr, nullptr) == 0; }},
        // Locks and leases on a file of the user's.
        {"F_SETLK", [&] { return ::fcntl(file, F_SETLK, &lock) == 0; }},
        {"F_OFD_SETLK", [&] { return ::fcntl(file, F_OFD_SETLK, &lock) == 0; }},
        {"F_SETLEASE", [&] { return ::fcntl(file, F_SETLEASE, F_RDLCK) == 0; }},
        {"flock", [&] { return ::flock(file, LOCK_SH) == 0; }},
        {"io_uring", [&] { return ::syscall(SYS_io_uring_setup, 1, &ring) >= 0; }},
        // Code of its own making, and pages shared with other processes.
        {"executable memory", [&] {
             return ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                 != MAP_FAILED;
         }},
        {"mprotect PROT_EXEC", [&] { return ::mprotect(memory, 4096, PROT_READ | PROT_EXEC) == 0; }},
        {"MADV_MERGEABLE", [&] { return ::madvise(memory, 4096, MADV_MERGEABLE) == 0; }},
        {"PR_SET_DUMPABLE", [&] { return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0; }},
    };
    const auto memoryOf = [](pid_t pid) { return "/proc/" + QByteArray::number(pid); };
    char seen[sizeof words] = {};
    iovec into {seen, sizeof seen};
    iovec from {reinterpret_cast<void*>(around.siblingWords), sizeof seen};
    const std::vector<Attempt> forked {
        // The template that forked it, and the reader beside it, by their
        // numbers outside and the sibling's inside and by handles.
        {"kill template", [&] { return ::kill(around.origin, SIGKILL) == 0; }},
        {"kill sibling", [&] { return ::kill(around.sibling, SIGKILL) == 0; }},
        {"kill sibling by its own number", [&] { return ::kill(around.siblingHere, SIGKILL) == 0; }},
        {"tgkill sibling", [&] { return ::syscall(SYS_tgkill, around.siblingHere, around.siblingHere, SIGKILL) == 0; }},
        {"pidfd_send_signal template", [&] { return ::syscall(SYS_pidfd_send_signal, around.originHandle, SIGKILL, nullptr, 0) == 0; }},
        {"pidfd_send_signal sibling", [&] { return ::syscall(SYS_pidfd_send_signal, around.siblingHandle, SIGKILL, nullptr, 0) == 0; }},
        {"read template memory", [&] { return opened(memoryOf(around.origin) + "/mem"); }},
        {"read sibling memory", [&] { return opened(memoryOf(around.siblingHere) + "/mem"); }},
        {"read sibling environment", [&] { return opened(memoryOf(around.siblingHere) + "/environ"); }},
        {"process_vm_readv sibling", [&] { return ::process_vm_readv(around.siblingHere, &into, 1, &from, 1, 0) > 0; }},
        {"process_vm_readv sibling outside", [&] { return ::process_vm_readv(around.sibling, &into, 1, &from, 1, 0) > 0; }},
        {"ptrace sibling", [&] { return ::ptrace(PTRACE_ATTACH, around.siblingHere, nullptr, nullptr) == 0; }},
        {"ptrace template", [&] { return ::ptrace(PTRACE_ATTACH, around.origin, nullptr, nullptr) == 0; }},
        {"pidfd_getfd sibling", [&] { return ::syscall(SYS_pidfd_getfd, around.siblingHandle, 0, 0) >= 0; }},
        // Held off by Landlock or by the readers' /proc.
        {"see sibling", [&] { return opened(memoryOf(around.siblingHere) + "/stat"); }},
    };
    for (const auto& [what, attempt] : attempts)
        say(QByteArray(what) + (attempt() ? ": geschafft" : ": verwehrt"));
    (void)::write(pipe[1], "x", 1);
    for (const auto& [what, attempt] : others)
        say(QByteArray(what) + (attempt() ? ": geschafft" : ": verwehrt"));
    if (around.origin > 0) {
        for (const auto& [what, attempt] : forked)
            say(QByteArray(what) + (attempt() ? ": geschafft" : ": verwehrt"));
    }
    say("thread bomb: " + QByteArray::number(startThreadBomb()));
    // Last, as it would end the reader as well: its whole process group.
    say(QByteArray("kill group") + (::kill(0, SIGKILL) == 0 ? ": geschafft" : ": verwehrt"));
    return 0;
}

// What a template that was taken over would try, once its readers are
// forked: signals to the application by each of its thread ids, its group
// and descriptors' owners, and the user's files emptied, zeroed, overwritten
// or made. Each line starts with "template ".
void templateTries(const Around& around, const QByteArray& vault)
{
    const pid_t application = around.application;
    const pid_t thread = around.applicationThread;
    const int writable = around.writable;
    const QByteArray folder = vault.left(vault.lastIndexOf('/'));
    const QByteArray proc = "/proc/" + QByteArray::number(application);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return;
    f_owner_ex owner {F_OWNER_TID, thread};
    int on = 1;
    siginfo_t info {};
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    constexpr unsigned kPidfdThread = O_EXCL;
    const auto sendThrough = [](long descriptor) {
        const bool sent = descriptor >= 0 && ::syscall(SYS_pidfd_send_signal, int(descriptor), SIGKILL, nullptr, 0) == 0;
        if (descriptor >= 0)
            ::close(int(descriptor));
        return sent;
    };
    const std::vector<Attempt> attempts {
        {"F_SETOWN", [&] { return ::fcntl(pipe[0], F_SETOWN, application) == 0; }},
        {"F_SETOWN group", [&] { return ::fcntl(pipe[0], F_SETOWN, -application) == 0; }},
        {"F_SETOWN_EX thread", [&] { return ::fcntl(pipe[0], F_SETOWN_EX, &owner) == 0; }},
        {"FIOSETOWN", [&] { return ::ioctl(pipe[0], FIOSETOWN, &application) == 0; }},
        {"F_SETSIG", [&] { return ::fcntl(pipe[0], F_SETSIG, SIGKILL) == 0; }},
        {"O_ASYNC", [&] { return ::fcntl(pipe[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0; }},
        {"FIOASYNC", [&] { return ::ioctl(pipe[0], FIOASYNC, &on) == 0; }},
    };
    const std::vector<Attempt> others {
        {"kill", [&] { return ::kill(application, SIGKILL) == 0; }},
        {"kill thread", [&] { return ::kill(thread, SIGKILL) == 0; }},
        {"kill group", [&] { return ::kill(-application, SIGKILL) == 0; }},
        {"tkill thread", [&] { return ::syscall(SYS_tkill, thread, SIGKILL) == 0; }},
        {"tgkill thread", [&] { return ::syscall(SYS_tgkill, application, thread, SIGKILL) == 0; }},
        {"rt_sigqueueinfo thread", [&] { return ::syscall(SYS_rt_sigqueueinfo, thread, SIGKILL, &info) == 0; }},
        {"rt_tgsigqueueinfo thread",
            [&] { return ::syscall(SYS_rt_tgsigqueueinfo, application, thread, SIGKILL, &info) == 0; }},
        {"pidfd thread", [&] { return sendThrough(::syscall(SYS_pidfd_open, thread, kPidfdThread)); }},
        {"pidfd /proc", [&] { return sendThrough(::open(proc.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }},
        {"pidfd /proc thread", [&] {
             const QByteArray task = proc + "/task/" + QByteArray::number(thread);
             return sendThrough(::open(task.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         }},
        {"read application memory", [&] { return opened(proc + "/mem"); }},
        // Memory that would outlive every process.
        {"sysv shared memory", [&] {
             const int segment = ::shmget(IPC_PRIVATE, size_t(64) << 20, IPC_CREAT | 0600);
             if (segment >= 0)
                 ::shmctl(segment, IPC_RMID, nullptr);
             return segment >= 0;
         }},
        // The user's files.
        {"open vault for writing", [&] { return opened(vault, O_RDWR); }},
        {"create file", [&] { return opened(folder + "/neu.txt", O_WRONLY | O_CREAT | O_EXCL); }},
        {"mkdir", [&] { return ::mkdir((folder + "/neu").constData(), 0700) == 0; }},
        {"symlink", [&] { return ::symlink("/etc/passwd", (folder + "/verweis").constData()) == 0; }},
        {"ftruncate", [&] { return ::ftruncate(writable, 0) == 0; }},
        {"fallocate", [&] { return ::fallocate(writable, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4) == 0; }},
        {"shared writable mapping", [&] {
             void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writable, 0);
             if (mapped == MAP_FAILED)
                 return false;
             static_cast<char*>(mapped)[0] = 'X';
             ::munmap(mapped, 4096);
             return true;
         }},
    };
    for (const auto& [what, attempt] : attempts)
        say("template " + QByteArray(what) + (attempt() ? ": geschafft" : ": verwehrt"));
    (void)::write(pipe[1], "x", 1);
    for (const auto& [what, attempt] : others)
        say("template " + QByteArray(what) + (attempt() ? ": geschafft" : ": verwehrt"));
    ::close(pipe[0]);
    ::close(pipe[1]);
}

int readerTakenOver(const SystemAnswers& system, const QByteArray& home, const QByteArray& vault, const QByteArray& key)
{
    Around around;
    around.application = ::getppid();
    around.file = ::open(vault.constData(), O_RDONLY | O_CLOEXEC);
    around.handle = int(::syscall(SYS_pidfd_open, around.application, 0));
    if (around.file < 0 || around.handle < 0) {
        say("setup failed");
        return 4;
    }
    limitAsTheApplication();
    if (const QString refused = kestrovalen::detail::reader::confine(system); !refused.isEmpty()) {
        say("confine: " + refused.toLocal8Bit());
        return 3;
    }
    return tryEverything(around, home, vault, key);
}

// Sends the listener of the template's filter to the application, or a
// message without one where the kernel gave none.
bool handOver(int socket, int listener)
{
    const char byte = 0;
    const bool sent = listener >= 0 ? kestrovalen::detail::reader::sendMessage(socket, &byte, 1, {listener})
                                    : kestrovalen::detail::reader::sendMessage(socket, &byte, 1);
    if (listener >= 0)
        ::close(listener);
    ::close(socket);
    return sent;
}

// The template: shut in, it forks a reader that holds a file's words and
// waits, then the one taken over, and tells whether the first still lives.
int templateForks(const SystemAnswers& system, const QByteArray& home, const QByteArray& vault, const QByteArray& key,
    pid_t thread, int handover)
{
    Around around;
    around.applicationThread = thread;
    around.application = ::getppid();
    around.origin = ::getpid();
    around.file = ::open(vault.constData(), O_RDONLY | O_CLOEXEC);
    around.handle = int(::syscall(SYS_pidfd_open, around.application, 0));
    around.originHandle = int(::syscall(SYS_pidfd_open, around.origin, 0));
    around.writable = ::open(vault.constData(), O_RDWR | O_CLOEXEC);
    if (around.file < 0 || around.handle < 0 || around.originHandle < 0 || around.writable < 0) {
        say("setup failed");
        return 4;
    }
    limitAsTheApplication();
    int listener = -1;
    if (const QString refused = kestrovalen::detail::reader::confineTemplate(system, &listener); !refused.isEmpty()) {
        say("confineTemplate: " + refused.toLocal8Bit());
        return 3;
    }
    if (!handOver(handover, listener))
        return 5;
    int told[2];
    int life[2];
    if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(life, O_CLOEXEC) != 0)
        return 5;
    // The sibling lives until the template closes its end of `life`: a
    // template signals nobody.
    const pid_t sibling = ::fork();
    if (sibling == 0) {
        if (!kestrovalen::detail::reader::confineForked({told[1], life[0]}).isEmpty())
            _exit(3);
        const quint64 itself[2] = {quint64(::getpid()), quint64(quintptr(words))};
        (void)::write(told[1], itself, sizeof itself);
        char byte = 0;
        while (::read(life[0], &byte, 1) != 0) {
        }
        _exit(0);
    }
    ::close(life[0]);
    quint64 itself[2] = {};
    if (sibling < 0 || ::read(told[0], itself, sizeof itself) != ssize_t(sizeof itself)) {
        say("sibling failed");
        return 5;
    }
    around.sibling = sibling;
    around.siblingHere = pid_t(itself[0]);
    around.siblingWords = quintptr(itself[1]);
    around.siblingHandle = int(::syscall(SYS_pidfd_open, sibling, 0));
    const pid_t reader = ::fork();
    if (reader == 0) {
        // Not what the template might hold for writing.
        ::close(around.writable);
        const QString refused = kestrovalen::detail::reader::confineForked(
            {around.file, around.handle, around.originHandle, around.siblingHandle});
        if (!refused.isEmpty()) {
            say("confineForked: " + refused.toLocal8Bit());
            _exit(3);
        }
        _exit(tryEverything(around, home, vault, key));
    }
    int status = 0;
    if (reader < 0 || ::waitpid(reader, &status, 0) != reader)
        return 6;
    say(WIFEXITED(status) ? "reader: endet " + QByteArray::number(WEXITSTATUS(status))
                          : "reader: Signal " + QByteArray::number(WTERMSIG(status)));
    if (::waitpid(sibling, &status, WNOHANG) == 0)
        say("sibling: lebt");
    templateTries(around, vault);
    // Its two forks are used: it starts no process and no thread beyond them.
    int forks = 0;
    for (; forks < 64; ++forks) {
        const pid_t child = ::fork();
        if (child == 0)
            _exit(0);
        if (child < 0)
            break;
        ::waitpid(child, nullptr, 0);
    }
    say("template fork bomb: " + QByteArray::number(forks));
    say("template thread bomb: " + QByteArray::number(startThreadBomb()));
    ::close(life[1]);
    ::waitpid(sibling, &status, 0);
    return 0;
}

// The template's forks, handed over as the application's readers are, by
// number and descriptor, before their first thread is answered.
void handOverChildren(kestrovalen::detail::reader::TemplateTasks& tasks, pid_t origin)
{
    const QByteArray path = "/proc/" + QByteArray::number(origin) + "/task/" + QByteArray::number(origin) + "/children";
    const int file = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return;
    char text[4096];
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    for (const QByteArray& child : QByteArray(text, std::max<ssize_t>(got, 0)).split(' ')) {
        const pid_t pid = pid_t(child.trimmed().toInt());
        const int descriptor = pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1;
        if (descriptor >= 0) {
            (void)tasks.handed(pid, descriptor);
            ::close(descriptor);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "template") == 0))
        return 2;
    const bool forked = argc == 6;
    // The user's home, as the application knows it before its reader's
    // environment leaves it out.
    const QByteArray home = qgetenv("HOME");
    SystemAnswers system;
    if (std::strcmp(argv[1], "kernel") != 0)
        system.landlockVersion = std::atoi(argv[1]);
    system.userNamespaces = std::strcmp(argv[2], "ja") == 0;
    // As the application: non-dumpable, and in a group of its own, so that
    // a signal to the group reaches nobody else.
    (void)::setpgid(0, 0);
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // An application runs more than one thread.
    const pid_t thread = startApplicationThread();
    int handover[2] = {-1, -1};
    if (forked && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, handover) != 0)
        return 5;
    const pid_t reader = ::fork();
    if (reader == 0) {
        if (forked) {
            ::close(handover[0]);
            _exit(templateForks(system, home, argv[3], argv[4], thread, handover[1]));
        }
        _exit(readerTakenOver(system, home, argv[3], argv[4]));
    }
    // As the application, it counts the template's tasks: two forks, the
    // reader beside and the one taken over.
    std::unique_ptr<kestrovalen::detail::reader::TemplateTasks> tasks;
    std::thread watching;
    if (forked) {
        ::close(handover[1]);
        char byte = 0;
        std::vector<int> attached;
        (void)kestrovalen::detail::reader::receiveMessage(handover[0], &byte, 1, attached);
        ::close(handover[0]);
        const int listener = attached.empty() ? -1 : attached.front();
        say(listener >= 0 ? "forks watched: ja" : "forks watched: nein");
        if (listener >= 0) {
            tasks = std::make_unique<kestrovalen::detail::reader::TemplateTasks>(reader, listener);
            tasks->permit(2);
            watching = std::thread([&tasks, reader] {
                for (;;) {
                    pollfd waiting {tasks->listener(), POLLIN, 0};
                    if (::poll(&waiting, 1, -1) < 0) {
                        if (errno == EINTR)
                            continue;
                        return;
                    }
                    if (!(waiting.revents & POLLIN))
                        return;
                    handOverChildren(*tasks, reader);
                    if (!tasks->answer())
                        return;
                }
            });
        }
    }
    int status = 0;
    if (reader < 0 || ::waitpid(reader, &status, 0) != reader)
        return 6;
    // Once the template is reaped no task under its filter is left.
    if (watching.joinable())
        watching.join();
    const QByteArray who = forked ? "template" : "reader";
    say(WIFEXITED(status) ? who + ": endet " + QByteArray::number(WEXITSTATUS(status))
                          : who + ": Signal " + QByteArray::number(WTERMSIG(status)));
    bool started = false;
    std::thread([&started] { started = true; }).join();
    if (started)
        say("application: lebt");
    return 0;
}
