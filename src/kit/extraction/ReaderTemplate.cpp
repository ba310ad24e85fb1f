#include "kit/extraction/ReaderTemplate_p.h"

#include "kit/extraction/ReaderConfinement_p.h"

#include <QByteArray>

#include <seccomp.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrovalen::detail::reader {

namespace {

// A user and network namespace of its own, where the system lets a user
// have one, in which it is itself: the readers it forks then make theirs
// inside it, as they would outside.
void leaveNetwork()
{
    const uid_t user = ::getuid();
    const gid_t group = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        (void)::unshare(CLONE_NEWNET);
        return;
    }
    (void)mapOwnUser(user, group);
}

// Everything a reader needs to start and shut itself in stays allowed (its
// own namespaces, root and filter, which then narrow it further); what no
// reader and no template needs is refused: sockets of its own, exec, tracing
// or reading other processes, removing, renaming or changing files, and the
// kernel's less-used surfaces.
QString filterSystemCalls()
{
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        return QStringLiteral("no seccomp filter");
    bool ok = true;
    const auto refuse = [&](const char* name, int error, std::initializer_list<scmp_arg_cmp> conditions = {}) {
        const int call = ::seccomp_syscall_resolve_name(name);
        if (call == __NR_SCMP_ERROR || call < 0)
            return;
        if (::seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(error), call, unsigned(conditions.size()), conditions.begin()) != 0)
            ok = false;
    };
    for (const char* name : {"socket", "socketpair", "connect", "bind", "listen", "accept", "accept4", "execve",
             "execveat", "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "kcmp", "keyctl", "add_key",
             "request_key", "bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter",
             "io_uring_register", "open_by_handle_at", "name_to_handle_at", "fanotify_init", "mknod", "mknodat",
             "truncate", "link", "linkat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "chmod",
             "fchmod", "fchmodat", "chown", "fchown", "fchownat", "lchown", "utimensat", "utimes", "futimesat",
             "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "flock",
             "personality", "acct", "swapon", "swapoff", "reboot", "init_module", "finit_module", "delete_module",
             "kexec_load", "kexec_file_load"})
        refuse(name, EPERM);
    // Opening to truncate or append: a reader's own root needs only new,
    // empty files and its namespace maps.
    for (const scmp_datum_t flag : {scmp_datum_t(O_TRUNC), scmp_datum_t(O_APPEND)}) {
        refuse("openat", EPERM, {SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag)});
        refuse("open", EPERM, {SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)});
    }
    refuse("openat2", ENOSYS);
    // No signal to the application, nor to every process at once.
    constexpr scmp_datum_t pidBits = 0xffffffff;
    const auto application = scmp_datum_t(::getppid());
    for (const char* name : {"kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo", "pidfd_open"}) {
        refuse(name, EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, pidBits, application)});
        refuse(name, EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, pidBits, pidBits)});
    }
    QString refused;
    if (!ok)
        refused = QStringLiteral("seccomp rules refused");
    else if (const int loaded = ::seccomp_load(filter); loaded != 0)
        refused = QStringLiteral("seccomp filter not loaded: ") + QString::fromLocal8Bit(std::strerror(-loaded));
    ::seccomp_release(filter);
    return refused;
}

} // namespace

QString confineTemplate()
{
    const auto hard = [](int resource) {
        rlimit limit {};
        return ::getrlimit(resource, &limit) == 0 ? limit.rlim_max : RLIM_INFINITY;
    };
    if (hard(RLIMIT_CORE) != 0 || hard(RLIMIT_FSIZE) != 0)
        return QStringLiteral("core dumps or file writes allowed");
    leaveNetwork();
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return QStringLiteral("no_new_privs refused");
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // No Landlock here: it would keep each reader from building its own
    // root; each reader applies its own.
    return filterSystemCalls();
}

} // namespace kestrovalen::detail::reader
