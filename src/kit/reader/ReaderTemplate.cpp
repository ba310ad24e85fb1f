#include "kit/reader/ReaderTemplate_p.h"

#include "kit/reader/ReaderConfinement_p.h"

#include <QByteArray>

#include <seccomp.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrovalen::detail::reader {

namespace {

// Everything a reader needs to fork and shut itself in stays allowed (its
// own user namespace, Landlock and filter, which then narrow it further);
// what no reader and no template needs is refused: sockets of its own, exec,
// tracing or reading other processes, mounting or entering namespaces,
// signals to the application, opening, creating, removing, renaming,
// truncating or changing files, System V IPC and message queues, and the
// kernel's less-used surfaces. Its
// readers are filtered by this as well, beneath their own filter.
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
             "truncate", "ftruncate", "fallocate", "link", "linkat", "symlink", "symlinkat", "mkdir", "mkdirat",
             "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "chmod", "fchmod", "fchmodat", "chown",
             "fchown", "fchownat", "lchown", "utimensat", "utimes", "futimesat", "setxattr", "lsetxattr", "fsetxattr",
             "removexattr", "lremovexattr", "fremovexattr", "flock", "personality", "acct", "swapon", "swapoff",
             "reboot", "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "mount",
             "umount2", "pivot_root", "chroot", "setns", "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount",
             "fspick", "mount_setattr",
             // Shared memory, semaphores and queues that outlive every process
             // (System V's, and POSIX message queues) where it shares the
             // system's IPC namespace.
             "shmget", "shmat", "shmctl", "semget", "semop", "semtimedop", "semctl", "msgget", "msgsnd", "msgrcv",
             "msgctl", "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify", "mq_getsetattr"})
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
    // Nothing opened for writing or creating: what it and its readers write
    // goes to the descriptors they were given.
    for (const scmp_datum_t flag : {scmp_datum_t(O_WRONLY), scmp_datum_t(O_RDWR), scmp_datum_t(O_CREAT),
             scmp_datum_t(O_TRUNC), scmp_datum_t(O_APPEND), scmp_datum_t(O_TMPFILE & ~O_DIRECTORY)}) {
        refuse("openat", EPERM, {SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag)});
        refuse("open", EPERM, {SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag)});
    }
    refuse("creat", EPERM);
    refuse("openat2", ENOSYS);
    // No file's pages mapped to be written.
    refuse("mmap", EPERM, {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_WRITE, PROT_WRITE), SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED, MAP_SHARED)});
    // No signal to the application by any of its thread ids or its group:
    // a signal goes only to a thread group named as such (each thread of it
    // is one of its own), never to the application's, nor to every process.
    // A reader signals itself through tgkill (raise, abort).
    constexpr scmp_datum_t pidBits = 0xffffffff;
    const auto application = scmp_datum_t(::getppid());
    for (const char* name : {"kill", "tkill", "rt_sigqueueinfo", "pidfd_send_signal"})
        refuse(name, EPERM);
    for (const char* name : {"tgkill", "rt_tgsigqueueinfo", "pidfd_open"})
        refuse(name, EPERM, {SCMP_A0(SCMP_CMP_MASKED_EQ, pidBits, application)});
    // A descriptor of a single thread.
    refuse("pidfd_open", EPERM, {SCMP_A1(SCMP_CMP_MASKED_EQ, O_EXCL, O_EXCL)});
    // No descriptor whose owner is signalled.
    for (const int command : {F_SETOWN, F_SETOWN_EX, F_SETSIG, F_NOTIFY, F_SETLEASE})
        refuse("fcntl", EPERM, {SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(command))});
    refuse("fcntl", EPERM, {SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(F_SETFL)), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, O_ASYNC)});
    for (const unsigned long request : {FIOASYNC, FIOSETOWN, SIOCSPGRP})
        refuse("ioctl", EPERM, {SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(request))});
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

// New processes and threads, its own and its readers', wait for the
// application's answer (see TemplateTasks): its listener, or -1 where the
// kernel gives none (before 5.7, libseccomp's level 6, which lets a call go
// on as it was; or where a filter above holds one), and nothing is sent. The
// namespaces and calls the other filter refuses stay refused, as its answer
// comes first.
int watchForks()
{
    if (::seccomp_api_get() < 6)
        return -1;
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        return -1;
    bool ok = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW) == 0;
    for (const char* name : {"clone", "fork", "vfork"}) {
        const int call = ::seccomp_syscall_resolve_name(name);
        if (call != __NR_SCMP_ERROR && call >= 0)
            ok = ok && ::seccomp_rule_add(filter, SCMP_ACT_NOTIFY, call, 0) == 0;
    }
    const int listener = ok && ::seccomp_load(filter) == 0 ? ::seccomp_notify_fd(filter) : -1;
    ::seccomp_release(filter);
    return listener;
}

} // namespace

QString confineTemplate(const SystemAnswers& system, int* listener)
{
    *listener = -1;
    const auto hard = [](int resource) {
        rlimit limit {};
        return ::getrlimit(resource, &limit) == 0 ? limit.rlim_max : RLIM_INFINITY;
    };
    if (hard(RLIMIT_CORE) != 0 || hard(RLIMIT_FSIZE) != 0)
        return QStringLiteral("core dumps or file writes allowed");
    if (QString refused = prepareForks(system); !refused.isEmpty())
        return refused;
    if (QString refused = filterSystemCalls(); !refused.isEmpty())
        return refused;
    *listener = watchForks();
    return {};
}

} // namespace kestrovalen::detail::reader
