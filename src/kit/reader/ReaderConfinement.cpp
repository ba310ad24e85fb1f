#include "kit/reader/ReaderConfinement_p.h"

#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QScopeGuard>
#include <QStringList>

#include <seccomp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// ---- namespaces ----

bool writeTo(const char* path, const QByteArray& text)
{
    const int file = ::open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const bool written = ::write(file, text.constData(), size_t(text.size())) == text.size();
    ::close(file);
    return written;
}

// No network, and a mount namespace whose root it can make, in a user
// namespace of its own where the system lets a user have one; in it the
// reader is who it was, so that files keep their owners, and the task limit
// counts its own tasks alone. Returns whether it got the user namespace and
// that limit.
bool leaveNamespaces(bool userNamespaces)
{
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    if (!userNamespaces || ::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
        (void)::unshare(CLONE_NEWNET);
        return false;
    }
    const rlimit tasks {kMaxTasks, kMaxTasks};
    return ::setrlimit(RLIMIT_NPROC, &tasks) == 0 && mapOwnUser(user, group);
}

// Whether a task limit binds the calling process: it does not bind root,
// in whatever user namespace. Asked before it leaves its namespaces, in which
// it may be nobody.
bool tasksLimited()
{
    return ::getuid() != 0;
}

// Where the new root is built before the reader moves into it.
constexpr char kNewRoot[] = "/tmp";

// Follows `path` to where it ends, noting each symbolic link on the way
// (where it stands, what it says), so that the new root can say the same.
QByteArray follow(QByteArray path, std::vector<std::pair<QByteArray, QByteArray>>& links)
{
    for (int hops = 0; hops < 40; ++hops) {
        bool moved = false;
        for (qsizetype end = path.indexOf('/', 1);; end = path.indexOf('/', end + 1)) {
            const QByteArray part = end < 0 ? path : path.left(end);
            struct stat status {};
            if (::lstat(part.constData(), &status) != 0)
                return {};
            if (S_ISLNK(status.st_mode)) {
                char target[PATH_MAX];
                const ssize_t length = ::readlink(part.constData(), target, sizeof target);
                if (length <= 0 || size_t(length) >= sizeof target)
                    return {};
                const QByteArray says(target, length);
                links.emplace_back(part, says);
                const QByteArray base = says.startsWith('/') ? says : part.left(part.lastIndexOf('/') + 1) + says;
                path = QFile::encodeName(QDir::cleanPath(QFile::decodeName(base + (end < 0 ? QByteArray() : path.mid(end)))));
                moved = true;
                break;
            }
            if (end < 0)
                break;
        }
        if (!moved)
            return path;
    }
    return {};
}

bool makeFolders(const QByteArray& path)
{
    for (qsizetype end = path.indexOf('/', 1);; end = path.indexOf('/', end + 1)) {
        const QByteArray part = end < 0 ? path : path.left(end);
        if (::mkdir(part.constData(), 0755) != 0 && errno != EEXIST)
            return false;
        if (end < 0)
            return true;
    }
}

// Read-only, keeping the flags a user namespace may not drop.
void makeReadOnly(const char* target)
{
    struct statvfs status {};
    if (::statvfs(target, &status) != 0)
        return;
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    for (const auto& [has, keep] : {std::pair(ST_NOSUID, MS_NOSUID), {ST_NODEV, MS_NODEV}, {ST_NOEXEC, MS_NOEXEC},
             {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}})
        if (status.f_flag & has)
            flags |= keep;
    (void)::mount(nullptr, target, nullptr, flags, nullptr);
}

bool under(const QByteArray& path, const QByteArray& folder)
{
    return path == folder || (path.startsWith(folder) && (folder.endsWith('/') || path.at(folder.size()) == '/'));
}

// Moves the reader into a root of its own that holds, read-only, only the
// given paths (and the links that lead to them): no home, no other
// process's /proc, nothing the user keeps. `beforeMoving` adds to the new
// root, given where it is built, before the process moves into it. Returns
// whether it moved.
bool enterOwnRoot(const QStringList& paths, const std::function<bool(const QByteArray&)>& beforeMoving = {})
{
    std::vector<std::pair<QByteArray, QByteArray>> links;
    QList<QByteArray> places;
    for (const QString& path : paths)
        if (const QByteArray place = follow(QFile::encodeName(path), links); !place.isEmpty())
            places << place;
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    // A place inside another comes along with it.
    QList<QByteArray> bound;
    for (const QByteArray& place : places)
        if (bound.isEmpty() || !under(place, bound.last()))
            bound << place;

    // Held open, as the new root is built over a folder that may hold some
    // of them.
    std::vector<std::pair<QByteArray, int>> held;
    const auto closeHeld = qScopeGuard([&held] {
        for (const auto& place : held)
            ::close(place.second);
    });
    for (const QByteArray& place : bound)
        if (const int handle = ::open(place.constData(), O_PATH | O_CLOEXEC); handle >= 0)
            held.emplace_back(place, handle);

    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("kestrovalen-reader", kNewRoot, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0)
        return false;
    const QByteArray root(kNewRoot);
    for (const auto& [place, handle] : held) {
        struct stat status {};
        if (::fstat(handle, &status) != 0)
            return false;
        const QByteArray target = root + place;
        if (S_ISDIR(status.st_mode)) {
            if (!makeFolders(target))
                return false;
        } else {
            if (!makeFolders(target.left(target.lastIndexOf('/'))))
                return false;
            const int file = ::open(target.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (file < 0)
                return false;
            ::close(file);
        }
        const QByteArray source = "/proc/self/fd/" + QByteArray::number(handle);
        if (::mount(source.constData(), target.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return false;
        makeReadOnly(target.constData());
    }
    for (const auto& link : links) {
        const QByteArray& where = link.first;
        if (std::any_of(bound.begin(), bound.end(), [&](const QByteArray& place) { return under(where, place); }))
            continue; // there already, as the place holds it
        const QByteArray target = root + where;
        if (!makeFolders(target.left(target.lastIndexOf('/')))
            || (::symlink(link.second.constData(), target.constData()) != 0 && errno != EEXIST))
            return false;
    }
    if (beforeMoving && !beforeMoving(root))
        return false;
    // The old root is stacked on the new one, then taken away.
    if (::chdir(kNewRoot) != 0)
        return false;
    if (::syscall(SYS_pivot_root, ".", ".") == 0) {
        if (::umount2(".", MNT_DETACH) != 0)
            return false;
    } else if (::chroot(".") != 0) {
        return false;
    }
    if (::chdir("/") != 0)
        return false;
    makeReadOnly("/");
    return true;
}

// Capabilities it may have (in its own user namespace, or where it was
// started by root) go before anything is read.
void dropCapabilities()
{
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] {};
    (void)::syscall(SYS_capset, &header, none);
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

// This process's own /proc entry where a template's root has none for it
// (its readers' /proc shows them alone): held open from before.
int& ownProcEntry()
{
    static int entry = -1;
    return entry;
}

int openOwn(const char* name, int flags)
{
    return ownProcEntry() >= 0 ? ::openat(ownProcEntry(), name, flags | O_CLOEXEC)
                               : ::open((QByteArray("/proc/self/") + name).constData(), flags | O_CLOEXEC);
}

// The Landlock version to use: the kernel's, or an older one asked for.
long landlockVersion(int asked, QString& refused)
{
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 0) {
        if (errno != ENOSYS && errno != EOPNOTSUPP)
            refused = QStringLiteral("Landlock unusable");
        return 0;
    }
    return asked == SystemAnswers::kAsTheKernelSays ? version : std::min<long>(version, asked);
}

// A ruleset that handles every right the kernel knows and grants none yet;
// -1 when refused.
int readOnlyRuleset(long version)
{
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
    return int(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
}

// Lets the ruleset read what is at `place` (a descriptor), beneath it where it is a folder.
bool allowReading(int ruleset, int place, bool folder)
{
    landlock_path_beneath_attr rule {};
    rule.parent_fd = place;
    rule.allowed_access = folder ? kReadFile | kReadDirectory : kReadFile;
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

bool isFolder(int place)
{
    struct stat status {};
    return ::fstat(place, &status) == 0 && S_ISDIR(status.st_mode);
}

QString restrictFiles(long version, const QStringList& paths)
{
    if (version <= 0)
        return {};
    if (!singleThreaded())
        return QStringLiteral("threads started before Landlock");
    const int ruleset = readOnlyRuleset(version);
    if (ruleset < 0)
        return QStringLiteral("Landlock ruleset refused");
    const auto closeRuleset = qScopeGuard([ruleset] { ::close(ruleset); });
    for (const QString& path : paths) {
        const int place = ::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC);
        if (place < 0)
            continue; // not on this system
        const bool added = allowReading(ruleset, place, isFolder(place));
        ::close(place);
        if (!added)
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
// it is, signals' handling, and reading and writing the descriptors it holds
// or opens for reading. Its only writable descriptors are its output pipe and
// standard error on /dev/null.
constexpr const char* kAllowed[] = {
    "brk", "munmap", "mremap", "mincore", "get_mempolicy", "set_mempolicy", "mbind", "membarrier",
    "futex", "futex_waitv", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "sched_yield",
    "sched_getaffinity", "sched_getparam", "sched_getscheduler", "sched_get_priority_max", "sched_get_priority_min",
    "nanosleep", "clock_nanosleep", "pause", "clock_gettime", "clock_getres", "gettimeofday", "time", "times", "getrusage",
    "getcpu", "exit", "exit_group", "restart_syscall",
    "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups",
    "getpgrp", "uname", "sysinfo", "getrandom", "getrlimit", "setrlimit",
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigtimedwait", "rt_sigpending", "rt_sigsuspend",
    "sigaltstack",
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "lseek", "close", "close_range", "dup", "dup2",
    "dup3", "fstat", "newfstatat", "stat", "lstat", "statx", "fstatfs", "statfs", "access", "faccessat",
    "faccessat2", "readlink", "readlinkat", "getdents64", "getcwd", "fadvise64",
    "pipe", "pipe2", "eventfd", "eventfd2", "poll", "ppoll", "select", "pselect6", "epoll_create", "epoll_create1",
    "epoll_ctl", "epoll_wait", "epoll_pwait", "epoll_pwait2",
};

// Advice on its own memory; not merging pages with other processes', whose
// timing would tell what they hold.
constexpr int kAdvice[] = {MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED, MADV_DONTNEED, MADV_FREE,
    MADV_REMOVE, MADV_DONTFORK, MADV_DOFORK, MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_DONTDUMP, MADV_DODUMP,
    20 /* MADV_COLD */, 21 /* MADV_PAGEOUT */};

// Namespaces a thread could be started into.
constexpr scmp_datum_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWIPC
    | CLONE_NEWUTS | CLONE_NEWCGROUP;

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

    bool refuseOtherArchitectures()
    {
        return m_filter && ::seccomp_attr_set(m_filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) == 0;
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

    // The filter as the kernel takes it; empty when it could not be made.
    std::vector<sock_filter> program()
    {
        int pipe[2];
        if (!m_filter || !m_ok || ::pipe2(pipe, O_CLOEXEC) != 0)
            return {};
        std::vector<sock_filter> made;
        // A filter is a few thousand bytes, well within a pipe's buffer.
        if (::seccomp_export_bpf(m_filter, pipe[1]) == 0) {
            ::close(pipe[1]);
            pipe[1] = -1;
            QByteArray bytes;
            char chunk[4096];
            for (ssize_t got = 0; (got = ::read(pipe[0], chunk, sizeof chunk)) > 0;)
                bytes.append(chunk, got);
            if (bytes.size() % qsizetype(sizeof(sock_filter)) == 0) {
                made.resize(size_t(bytes.size()) / sizeof(sock_filter));
                std::memcpy(made.data(), bytes.constData(), size_t(bytes.size()));
            }
        }
        for (const int end : pipe)
            if (end >= 0)
                ::close(end);
        return made;
    }

private:
    scmp_filter_ctx m_filter;
    bool m_ok = true;
};

// What a reader may call; `self` is its process number. `threads`: it may
// start threads, which only a task limit of its own user namespace bounds;
// without one it keeps the workers it started before.
void addReaderRules(Filter& filter, scmp_datum_t self, bool threads)
{
    for (const char* name : kAllowed)
        filter.add(name, SCMP_ACT_ALLOW);
    // Files only for reading.
    filter.add("openat", SCMP_ACT_ALLOW, {SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)});
    filter.add("open", SCMP_ACT_ALLOW, {SCMP_A1(SCMP_CMP_MASKED_EQ, kWritingFlags, 0)});
    // No processes and no namespaces; libraries fall back from the calls
    // whose flags a filter cannot see.
    if (threads)
        filter.add("clone", SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | kNewNamespaces, CLONE_THREAD)});
    else
        filter.add("clone", SCMP_ACT_ERRNO(EAGAIN));
    filter.add("clone3", SCMP_ACT_ERRNO(ENOSYS));
    filter.add("openat2", SCMP_ACT_ERRNO(ENOSYS));
    // Memory, executable only as a library's mapped file: no code of its own making.
    filter.add("mmap", SCMP_ACT_ALLOW, {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    filter.add("mmap", SCMP_ACT_ALLOW,
        {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_EXEC), SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, 0)});
    filter.add("mprotect", SCMP_ACT_ALLOW, {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    for (const int advice : kAdvice)
        filter.add("madvise", SCMP_ACT_ALLOW, {SCMP_A2(SCMP_CMP_EQ, scmp_datum_t(advice))});
    // Descriptor flags; no owner to signal (F_SETOWN, F_SETSIG, O_ASYNC), no
    // locks or leases, no watching a folder.
    for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC})
        filter.add("fcntl", SCMP_ACT_ALLOW, {SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(command))});
    filter.add("fcntl", SCMP_ACT_ALLOW,
        {SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(F_SETFL)), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)});
    // Signals, limits and process facts for itself only.
    for (const char* name : {"kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"})
        filter.add(name, SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, self)});
    for (const char* name : {"getpgid", "getsid"}) {
        filter.add(name, SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, 0)});
        filter.add(name, SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, self)});
    }
    filter.add("prlimit64", SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, 0)});
    // Asking whether a descriptor is a terminal, and how much it holds.
    for (const unsigned long request : {TCGETS, FIONREAD, FIONBIO, FIOCLEX})
        filter.add("ioctl", SCMP_ACT_ALLOW, {SCMP_A1(SCMP_CMP_EQ, request)});
    // Naming its threads and its memory, and asking whether it may be dumped.
    for (const int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, 0x53564d41 /* PR_SET_VMA */})
        filter.add("prctl", SCMP_ACT_ALLOW, {SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(option))});
}

QString filterSystemCalls(bool threads)
{
    Filter filter;
    addReaderRules(filter, scmp_datum_t(::getpid()), threads);
    // Another architecture's calls (int 0x80, x32) are refused like any
    // call not named here.
    if (!filter.refuseOtherArchitectures())
        return QStringLiteral("seccomp rules refused");
    return filter.load();
}

// ---- a template and the readers it forks ----

// Stands for a reader's process number in a filter made before the reader
// exists: above any process number the kernel gives.
constexpr quint32 kSelfPlaceholder = 0x7ffffff5;

// What a template made once for each reader it forks.
struct Forks {
    bool prepared = false;
    long landlock = 0;
    bool ownRoot = false; // the template lives in namespaces and a root of its own
    bool tasksLimited = false; // see tasksLimited()
    std::vector<std::pair<int, bool>> readable; // held open: each place, and whether it is a folder
    pid_t first = -1; // the first process of its readers' process namespace
    int lifeline = -1; // that process ends once this closes
    // A reader's filter, its process number left open, and where the filter
    // compares with it: with threads, and without.
    struct Made {
        std::vector<sock_filter> program;
        std::vector<size_t> selfAt;
    };
    Made filter[2];
};

Forks& forks()
{
    static Forks made;
    return made;
}

// The readers' /proc: their process namespace's, showing each only itself
// (a process sees those it may trace, and readers may trace none), read-only.
bool mountReadersProc(const QByteArray& target)
{
    return ::mount("proc", target.constData(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY,
               "hidepid=invisible,subset=pid")
        == 0
        || ::mount("proc", target.constData(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "hidepid=2") == 0;
}

// The first process of the readers' process namespace, forked right after
// the namespace was made: it mounts their /proc (only a process inside may),
// then waits, shut in all but entirely, until the template has gone, upon
// which the kernel ends every reader left.
bool startFirstProcess(const QByteArray& proc)
{
    int ready[2];
    int life[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(life, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    const pid_t first = ::fork();
    if (first == 0) {
        const char mounted = mountReadersProc(proc) ? 1 : 0;
        (void)::write(ready[1], &mounted, 1);
        // Nothing of the template's: not its socket, not its standard streams.
        const int kept = life[0];
        (void)::syscall(SYS_close_range, 0, kept - 1, 0);
        (void)::syscall(SYS_close_range, kept + 1, ~0U, 0);
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0, 0, 0) == 0) {
            char byte = 0;
            while (::read(kept, &byte, 1) != 0) {
            }
        }
        ::syscall(SYS_exit, 0);
    }
    ::close(ready[1]);
    ::close(life[0]);
    char mounted = 0;
    const bool ok = first > 0 && ::read(ready[0], &mounted, 1) == 1 && mounted == 1;
    ::close(ready[0]);
    if (first > 0) {
        forks().first = first;
        forks().lifeline = life[1];
    } else {
        ::close(life[1]);
    }
    return ok;
}

// Holds open what a reader may read, for its Landlock rules (its own /proc
// entry each reader adds for itself).
void holdReadable(const QStringList& paths)
{
    for (const QString& path : paths) {
        const int place = ::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC);
        if (place >= 0)
            forks().readable.emplace_back(place, isFolder(place));
    }
}

// Shuts the calling process in with Landlock: it reads what its readers
// may read, and beneath each of `folders` (descriptors; a negative one is
// skipped, as a folder the system did not give).
QString restrictToReading(long version, std::initializer_list<int> folders)
{
    const int ruleset = readOnlyRuleset(version);
    if (ruleset < 0)
        return QStringLiteral("Landlock ruleset refused");
    const auto closeRuleset = qScopeGuard([ruleset] { ::close(ruleset); });
    bool added = true;
    for (const auto& [place, folder] : forks().readable)
        added = added && allowReading(ruleset, place, folder);
    for (const int folder : folders)
        added = added && (folder < 0 || allowReading(ruleset, folder, true));
    if (!added)
        return QStringLiteral("Landlock rule refused");
    if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        return QStringLiteral("Landlock not applied");
    return {};
}

// Shuts the template in with Landlock as well: what its readers may read,
// their /proc, and its own /proc entry outside its root.
QString restrictTemplate(long version)
{
    if (version <= 0)
        return {};
    if (!singleThreaded())
        return QStringLiteral("threads started before Landlock");
    const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const auto closeProc = qScopeGuard([proc] { if (proc >= 0) ::close(proc); });
    return restrictToReading(version, {proc, ownProcEntry()});
}

// A reader's filters, made once; where they cannot be, each reader makes its own.
void prepareFilter()
{
    for (const bool threads : {false, true}) {
        Filter filter;
        addReaderRules(filter, kSelfPlaceholder, threads);
        if (!filter.refuseOtherArchitectures())
            return;
        std::vector<sock_filter> program = filter.program();
        std::vector<size_t> selfAt;
        for (size_t i = 0; i < program.size(); ++i)
            if (BPF_CLASS(program[i].code) == BPF_JMP && BPF_SRC(program[i].code) == BPF_K
                && program[i].k == kSelfPlaceholder)
                selfAt.push_back(i);
        if (selfAt.empty())
            return;
        forks().filter[threads] = {std::move(program), std::move(selfAt)};
    }
}

// In a reader just forked: Landlock of its own, nested in the template's, so
// that it reads only what reading needs and its own /proc entry, and (where
// the kernel scopes them) signals nobody, neither the template nor another reader.
QString restrictForked(long version)
{
    if (version <= 0)
        return {};
    const int own = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const auto closeOwn = qScopeGuard([own] { if (own >= 0) ::close(own); });
    return restrictToReading(version, {own});
}

// Closes every descriptor from 3 on but those in `keep`.
void closeAllBut(std::vector<int> keep)
{
    std::sort(keep.begin(), keep.end());
    unsigned from = STDERR_FILENO + 1;
    for (const int descriptor : keep) {
        if (descriptor < int(from))
            continue;
        if (unsigned(descriptor) > from)
            (void)::syscall(SYS_close_range, from, unsigned(descriptor) - 1, 0);
        from = unsigned(descriptor) + 1;
    }
    (void)::syscall(SYS_close_range, from, ~0U, 0);
}

} // namespace

bool singleThreaded()
{
    const int status = openOwn("status", O_RDONLY);
    if (status < 0)
        return false;
    char text[4096];
    const ssize_t got = ::read(status, text, sizeof text - 1);
    ::close(status);
    return got > 0 && QByteArrayView(text, got).contains("\nThreads:\t1\n");
}

std::vector<int> wakeupDescriptors()
{
    std::vector<int> found;
    const int listing = openOwn("fd", O_RDONLY | O_DIRECTORY);
    DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!folder) {
        if (listing >= 0)
            ::close(listing);
        return found;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const int descriptor = std::atoi(entry->d_name);
        char target[64] = {};
        if (descriptor > STDERR_FILENO && descriptor != listing
            && ::readlinkat(listing, entry->d_name, target, sizeof target - 1) > 0
            && std::strcmp(target, "anon_inode:[eventfd]") == 0)
            found.push_back(descriptor);
    }
    ::closedir(folder);
    return found;
}

QString prepareForks(const SystemAnswers& system)
{
    Forks& made = forks();
    // Its own /proc entry is no reader's: each reader gets its own.
    QStringList paths = readable();
    paths.removeAll(QStringLiteral("/proc/self"));
    QString refused;
    made.landlock = landlockVersion(system.landlockVersion, refused);
    if (!refused.isEmpty())
        return refused;
    scrubEnvironment();
    prepareFilter();
    made.tasksLimited = tasksLimited();
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    // Namespaces of its own, before any thread exists; its readers get a
    // process namespace of theirs, whose /proc shows each reader itself.
    bool readersProc = true;
    // An IPC namespace of its own as well: whatever it might make there
    // goes with it.
    bool namespaces = system.userNamespaces
        && ::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) == 0;
    if (!namespaces && system.userNamespaces) {
        readersProc = false;
        namespaces = ::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWIPC) == 0;
    }
    if (!namespaces)
        (void)::unshare(CLONE_NEWNET);
    else
        (void)mapOwnUser(user, group); // while its /proc entry is still its own to write
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return QStringLiteral("no_new_privs refused");
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (namespaces) {
        ownProcEntry() = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Without a /proc of their own its readers go without one.
        made.ownRoot = enterOwnRoot(paths, [readersProc](const QByteArray& root) {
            const QByteArray proc = root + "/proc";
            if (readersProc && makeFolders(proc))
                (void)startFirstProcess(proc);
            return true;
        });
    }
    holdReadable(paths);
    // Landlock also outside a root of its own: it then reads only what its
    // readers may and /proc, writes nothing, and reaches into no process
    // outside its domain (the kernel's check on ptrace and /proc memory).
    if (QString refused = restrictTemplate(made.landlock); !refused.isEmpty())
        return refused;
    dropCapabilities();
    made.prepared = true;
    return {};
}

pid_t readersFirstProcess() { return forks().first; }

QString confineForked(const std::vector<int>& keep, const Workers& startWorkers)
{
    const Forks& made = forks();
    if (!made.prepared)
        return confine({}, startWorkers);
    // Its own user namespace inside the template's: its task limit counts
    // its own tasks alone. Without one nothing but the user's limit would
    // bound its threads: it starts none once its filter is in place.
    const rlimit tasks {kMaxTasks, kMaxTasks};
    const bool ownNamespace = made.ownRoot && ::unshare(CLONE_NEWUSER) == 0 && ::setrlimit(RLIMIT_NPROC, &tasks) == 0;
    const bool threads = ownNamespace && made.tasksLimited;
    if (QString refused = restrictForked(made.landlock); !refused.isEmpty())
        return refused;
    closeAllBut(keep);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return QStringLiteral("no_new_privs refused");
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    dropCapabilities();
    if (startWorkers)
        startWorkers(!threads);
    const Forks::Made& prepared = made.filter[threads];
    if (prepared.program.empty())
        return filterSystemCalls(threads);
    std::vector<sock_filter> filter = prepared.program;
    for (const size_t at : prepared.selfAt)
        filter[at].k = quint32(::getpid());
    sock_fprog program {static_cast<unsigned short>(filter.size()), filter.data()};
    // The workers just started are filtered as well.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
        return QStringLiteral("seccomp filter not loaded: ") + QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

bool mapOwnUser(uid_t user, gid_t group)
{
    return writeTo("/proc/self/setgroups", "deny")
        && writeTo("/proc/self/uid_map", QByteArray::number(user) + ' ' + QByteArray::number(user) + " 1")
        && writeTo("/proc/self/gid_map", QByteArray::number(group) + ' ' + QByteArray::number(group) + " 1");
}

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

QString confine() { return confine(SystemAnswers()); }

QString confine(const SystemAnswers& system, const Workers& startWorkers)
{
    if (QString missing = missingLimits(); !missing.isEmpty())
        return missing;
    const QStringList paths = readable();
    QString refused;
    const long landlock = landlockVersion(system.landlockVersion, refused);
    if (!refused.isEmpty())
        return refused;
    scrubEnvironment();
    // Before any thread exists: a namespace cannot be left by a process with
    // threads. Its own root, where it can have one, holds what Landlock lets
    // it read; it keeps the user's files out where Landlock is missing.
    const bool limited = tasksLimited();
    const bool ownNamespace = leaveNamespaces(system.userNamespaces);
    if (ownNamespace)
        (void)enterOwnRoot(paths);
    const bool threads = ownNamespace && limited;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return QStringLiteral("no_new_privs refused");
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (QString refused = restrictFiles(landlock, paths); !refused.isEmpty())
        return refused;
    dropCapabilities();
    if (startWorkers)
        startWorkers(!threads);
    return filterSystemCalls(threads);
}

} // namespace kestrovalen::detail::reader
