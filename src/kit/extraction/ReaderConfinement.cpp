#include "kit/extraction/ReaderConfinement_p.h"

#include <QFile>
#include <QLibraryInfo>
#include <QScopeGuard>
#include <QStringList>

#include <seccomp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <link.h>
#include <linux/landlock.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace kestrovalen::detail::reader {

namespace {

// What the allocator is told: few arenas, as each reserves address space
// that the limit counts, and large pages under large blocks, as a page image
// in fresh small pages costs a fault per page on first touch, more than
// drawing it.
constexpr QByteArrayView kArenas = "MALLOC_ARENA_MAX";
constexpr QByteArrayView kTunables = "GLIBC_TUNABLES";

// Variables of the application's environment that reach the reader.
bool passedOn(QByteArrayView name)
{
    if (name == "TESSDATA_PREFIX")
        return true;
    return kSanitized && (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS");
}

QByteArrayView nameOf(QByteArrayView variable)
{
    const qsizetype equals = variable.indexOf('=');
    return equals > 0 ? variable.first(equals) : QByteArrayView();
}

// ---- limits and environment ----

QString missingLimits()
{
    const auto hard = [](int resource) {
        rlimit limit {};
        return ::getrlimit(resource, &limit) == 0 ? limit.rlim_max : RLIM_INFINITY;
    };
    if (hard(RLIMIT_CPU) == RLIM_INFINITY)
        return QStringLiteral("no processor-time limit");
#ifndef KESTROVALEN_READER_UNLIMITED_ADDRESS_SPACE
    if (hard(RLIMIT_AS) == RLIM_INFINITY || hard(RLIMIT_DATA) == RLIM_INFINITY)
        return QStringLiteral("no memory limit");
#endif
    if (hard(RLIMIT_CORE) != 0 || hard(RLIMIT_FSIZE) != 0)
        return QStringLiteral("core dumps or file writes allowed");
    return {};
}

// The reader keeps nothing of a session it might have been started in.
void scrubEnvironment()
{
    std::vector<QByteArray> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        const QByteArrayView name = nameOf(*entry);
        if (name != kArenas && name != kTunables && !passedOn(name))
            names.emplace_back(name.isEmpty() ? QByteArray(*entry) : name.toByteArray());
    }
    for (const QByteArray& name : names)
        ::unsetenv(name.constData());
}

// No network: a namespace of its own with nothing in it, where the system
// lets a user make one. Inside its own user namespace the task limit counts
// the reader's tasks alone, so it can be small there.
void leaveNetwork()
{
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        const rlimit tasks {kMaxTasks, kMaxTasks};
        (void)::setrlimit(RLIMIT_NPROC, &tasks);
    } else {
        (void)::unshare(CLONE_NEWNET);
    }
}

// ---- Landlock ----

// Rights and fields of later Landlock versions than the system's headers know.
constexpr quint64 kTruncate = 1ULL << 14; // version 3
constexpr quint64 kIoctlDevice = 1ULL << 15; // version 5
constexpr quint64 kBindTcp = 1ULL << 0; // version 4
constexpr quint64 kConnectTcp = 1ULL << 1; // version 4
constexpr quint64 kScopeAbstractUnixSocket = 1ULL << 0; // version 6
constexpr quint64 kScopeSignal = 1ULL << 1; // version 6

struct RulesetAttributes {
    quint64 handledAccessFs = 0;
    quint64 handledAccessNet = 0; // version 4
    quint64 scoped = 0; // version 6
};

constexpr quint64 kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr quint64 kReadDirectory = LANDLOCK_ACCESS_FS_READ_DIR;

int dlAddFolder(dl_phdr_info* info, size_t, void* data)
{
    const QString path = QFile::decodeName(info->dlpi_name);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash > 0)
        static_cast<QStringList*>(data)->append(path.left(slash));
    return 0;
}

// What reading needs: its libraries and plugins, the system's fonts and
// their configuration, Tesseract's and Poppler's data, the time zone, and
// the facts about itself and the processors that libraries look up.
QStringList readable()
{
    QStringList paths {QStringLiteral("/usr"), QStringLiteral("/lib"), QStringLiteral("/lib64"),
        QStringLiteral("/etc/fonts"), QStringLiteral("/etc/ld.so.cache"), QStringLiteral("/etc/localtime"),
        QStringLiteral("/var/cache/fontconfig"), QStringLiteral("/proc/self"), QStringLiteral("/sys/devices/system/cpu"),
        QStringLiteral("/sys/kernel/mm/transparent_hugepage"), QStringLiteral("/dev/null"),
        QStringLiteral("/dev/urandom"), QLibraryInfo::path(QLibraryInfo::PluginsPath)};
    if (const QByteArray data = qgetenv("TESSDATA_PREFIX"); !data.isEmpty())
        paths << QFile::decodeName(data);
    dl_iterate_phdr(dlAddFolder, &paths);
    paths.removeDuplicates();
    return paths;
}

// Landlock binds the calling thread and those it starts later only.
bool singleThreaded()
{
    QFile status(QStringLiteral("/proc/self/status"));
    return status.open(QIODevice::ReadOnly) && status.readAll().contains("\nThreads:\t1\n");
}

QString restrictFiles()
{
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 0)
        return errno == ENOSYS || errno == EOPNOTSUPP ? QString() : QStringLiteral("Landlock unusable");
    if (!singleThreaded())
        return QStringLiteral("threads started before Landlock");
    RulesetAttributes attributes;
    // Every right the kernel knows is handled, and only reading is granted.
    attributes.handledAccessFs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (version >= 2)
        attributes.handledAccessFs |= LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3)
        attributes.handledAccessFs |= kTruncate;
    if (version >= 5)
        attributes.handledAccessFs |= kIoctlDevice;
    size_t size = sizeof attributes.handledAccessFs;
    if (version >= 4) {
        attributes.handledAccessNet = kBindTcp | kConnectTcp;
        size += sizeof attributes.handledAccessNet;
    }
    if (version >= 6) {
        attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        size += sizeof attributes.scoped;
    }
    const int ruleset = int(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
    if (ruleset < 0)
        return QStringLiteral("Landlock ruleset refused");
    const auto closeRuleset = qScopeGuard([ruleset] { ::close(ruleset); });
    for (const QString& path : readable()) {
        const int place = ::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC);
        if (place < 0)
            continue; // not on this system
        struct stat status {};
        landlock_path_beneath_attr rule {};
        rule.parent_fd = place;
        rule.allowed_access = ::fstat(place, &status) == 0 && S_ISDIR(status.st_mode) ? kReadFile | kReadDirectory : kReadFile;
        const long added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        ::close(place);
        if (added != 0)
            return QStringLiteral("Landlock rule refused for ") + path;
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        return QStringLiteral("Landlock not applied");
    return {};
}

// ---- the system-call filter ----

// Opening with any of these writes, creates or truncates.
constexpr scmp_datum_t kWritingFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

// Allowed whatever their arguments: memory, threads' waiting and time, who
// it is, signals' handling, and what can be done with the descriptors it
// holds or opens for reading. Its only writable descriptors are its output
// pipe and standard error on /dev/null.
constexpr const char* kAllowed[] = {
    "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "mincore", "get_mempolicy", "set_mempolicy", "mbind",
    "membarrier",
    "futex", "futex_waitv", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "sched_yield",
    "sched_getaffinity", "sched_getparam", "sched_getscheduler", "sched_get_priority_max", "sched_get_priority_min",
    "nanosleep", "clock_nanosleep", "pause", "clock_gettime", "clock_getres", "gettimeofday", "time", "times", "getrusage",
    "getcpu", "exit", "exit_group", "restart_syscall",
    "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups",
    "getpgrp", "getpgid", "getsid", "uname", "sysinfo", "getrandom", "getrlimit", "setrlimit",
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigtimedwait", "rt_sigpending", "rt_sigsuspend",
    "sigaltstack",
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "lseek", "close", "close_range", "dup", "dup2",
    "dup3", "fcntl", "fstat", "newfstatat", "stat", "lstat", "statx", "fstatfs", "statfs", "access", "faccessat",
    "faccessat2", "readlink", "readlinkat", "getdents64", "getcwd", "fadvise64",
    "pipe", "pipe2", "eventfd", "eventfd2", "poll", "ppoll", "select", "pselect6", "epoll_create", "epoll_create1",
    "epoll_ctl", "epoll_wait", "epoll_pwait", "epoll_pwait2",
};

class Filter {
public:
    Filter()
        : m_filter(::seccomp_init(SCMP_ACT_ERRNO(EPERM)))
    {
    }
    ~Filter()
    {
        if (m_filter)
            ::seccomp_release(m_filter);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // False once a rule could not be added; calls on a system-call this
    // architecture lacks add nothing.
    bool add(const char* name, uint32_t action, std::initializer_list<scmp_arg_cmp> conditions = {})
    {
        const int call = ::seccomp_syscall_resolve_name(name);
        if (call == __NR_SCMP_ERROR || call < 0)
            return m_ok;
        if (::seccomp_rule_add_array(m_filter, action, call, unsigned(conditions.size()), conditions.begin()) != 0)
            m_ok = false;
        return m_ok;
    }

    QString load()
    {
        if (!m_filter)
            return QStringLiteral("no seccomp filter");
        // Threads that exist already are filtered as well.
        if (!m_ok || ::seccomp_attr_set(m_filter, SCMP_FLTATR_CTL_TSYNC, 1) != 0)
            return QStringLiteral("seccomp rules refused");
        const int loaded = ::seccomp_load(m_filter);
        if (loaded != 0)
            return QStringLiteral("seccomp filter not loaded: ") + QString::fromLocal8Bit(std::strerror(-loaded));
        return {};
    }

private:
    scmp_filter_ctx m_filter;
    bool m_ok = true;
};

QString filterSystemCalls()
{
    Filter filter;
    for (const char* name : kAllowed)
        filter.add(name, SCMP_ACT_ALLOW);
    // Files only for reading.
    filter.add("openat", SCMP_ACT_ALLOW, {SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)});
    filter.add("open", SCMP_ACT_ALLOW, {SCMP_A1(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)});
    // Threads, but no processes; libraries fall back from the calls whose
    // flags a filter cannot see.
    filter.add("clone", SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
    filter.add("clone3", SCMP_ACT_ERRNO(ENOSYS));
    filter.add("openat2", SCMP_ACT_ERRNO(ENOSYS));
    // Signals and limits for itself only.
    const auto self = scmp_datum_t(::getpid());
    for (const char* name : {"kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"})
        filter.add(name, SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, self)});
    filter.add("prlimit64", SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, 0)});
    // Asking whether a descriptor is a terminal, and how much it holds.
    for (const unsigned long request : {TCGETS, FIONREAD, FIONBIO, FIOCLEX})
        filter.add("ioctl", SCMP_ACT_ALLOW, {SCMP_A1(SCMP_CMP_EQ, request)});
    // Naming its threads and its memory, and asking whether it may be dumped.
    for (const int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, 0x53564d41 /* PR_SET_VMA */})
        filter.add("prctl", SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(option))});
    return filter.load();
}

} // namespace

std::vector<QByteArray> readerEnvironment(const char* const* from)
{
    std::vector<QByteArray> variables {kArenas.toByteArray() + "=2"};
    QByteArray tunables = "glibc.malloc.hugetlb=1";
    for (; from && *from; ++from) {
        const QByteArrayView variable(*from);
        const QByteArrayView name = nameOf(variable);
        if (name == kTunables && variable.size() > name.size() + 1)
            tunables = variable.sliced(name.size() + 1).toByteArray() + ':' + tunables;
        else if (passedOn(name))
            variables.push_back(variable.toByteArray());
    }
    variables.push_back(kTunables.toByteArray() + '=' + tunables);
    return variables;
}

QString confine()
{
    if (QString missing = missingLimits(); !missing.isEmpty())
        return missing;
    scrubEnvironment();
    // Before any thread exists: a namespace cannot be left by a process with threads.
    leaveNetwork();
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return QStringLiteral("no_new_privs refused");
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (QString refused = restrictFiles(); !refused.isEmpty())
        return refused;
    return filterSystemCalls();
}

} // namespace kestrovalen::detail::reader
