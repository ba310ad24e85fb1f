#include "kit/reader/ReaderTemplate_p.h"

#include "kit/reader/ReaderConfinement_p.h"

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

// Everything a reader needs to fork and shut itself in stays allowed (its
// own user namespace, Landlock and filter, which then narrow it further);
// what no reader and no template needs is refused: sockets of its own, exec,
// tracing or reading other processes, mounting or entering namespaces,
// removing, renaming or changing files, and the kernel's less-used surfaces.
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
             "kexec_load", "kexec_file_load", "mount", "umount2", "pivot_root", "chroot", "setns", "open_tree",
             "move_mount", "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr"})
        refuse(name, EPERM);
    // No namespace but a reader's own user namespace; threads fall back
    // from the call whose flags a filter cannot see.
    for (const scmp_datum_t flag : {scmp_datum_t(CLONE_NEWNS), scmp_datum_t(CLONE_NEWNET), scmp_datum_t(CLONE_NEWPID),
             scmp_datum_t(CLONE_NEWIPC), scmp_datum_t(CLONE_NEWUTS), scmp_datum_t(CLONE_NEWCGROUP),
             scmp_datum_t(CLONE_NEWTIME)}) {
        refuse("unshare", EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
        refuse("clone", EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
    }
    refuse("clone3", ENOSYS);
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
    // Another architecture's calls are refused, not fatal: a reader's own
    // filter refuses them as well and says so.
    if (::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) != 0)
        ok = false;
    QString refused;
    if (!ok)
        refused = QStringLiteral("seccomp rules refused");
    else if (const int loaded = ::seccomp_load(filter); loaded != 0)
        refused = QStringLiteral("seccomp filter not loaded: ") + QString::fromLocal8Bit(std::strerror(-loaded));
    ::seccomp_release(filter);
    return refused;
}

} // namespace

QString confineTemplate(const SystemAnswers& system)
{
    const auto hard = [](int resource) {
        rlimit limit {};
        return ::getrlimit(resource, &limit) == 0 ? limit.rlim_max : RLIM_INFINITY;
    };
    if (hard(RLIMIT_CORE) != 0 || hard(RLIMIT_FSIZE) != 0)
        return QStringLiteral("core dumps or file writes allowed");
    if (QString refused = prepareForks(system); !refused.isEmpty())
        return refused;
    return filterSystemCalls();
}

} // namespace kestrovalen::detail::reader
