// A reader that a file took over reaches nothing outside itself on the
// kernels users have: with this kernel's Landlock, with an older one that
// scopes no signals, with none at all, and with user namespaces refused;
// started on its own, and forked from a template, where it reaches neither
// the template nor the reader beside it. It starts no swarm of threads, and
// the application starts one after it. A template taken over reaches
// neither the application nor the user's files on any of them, and starts
// no process and no thread beyond the forks the application asked for.
#include "kit/reader/ReaderConfinement_p.h"
#include "kit/reader/ReaderLaunch_p.h"

#include "reader/ThreadBomb.h"

#include "support/TestUtil.h"
#include "support/UserNamespaces.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <seccomp.h>

#include <functional>
#include <iterator>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kestrovalen::detail::reader::kMaxTasks;
using kestrovalen::test::userNamespaces;

bool kernelHasLandlock()
{
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

// Whether the kernel lets a filter send calls to a process that answers them
// and lets them go on.
bool kernelWatchesTasks()
{
    return ::seccomp_api_get() >= 6;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

TEST(ReaderConfinement, AReaderAFileTookOverReachesNothingWhateverTheKernelGives)
{
    // The user's things, in the home folder the reader is started from.
    const QString home = QDir::homePath();
    QTemporaryDir vault(home + QStringLiteral("/Tresor-XXXXXX"));
    ASSERT_TRUE(vault.isValid());
    const QString vaultFile = vault.filePath(QStringLiteral("dokumente.db"));
    ASSERT_TRUE(writeFile(vaultFile, "Tresor"));
    ASSERT_TRUE(QDir(home).mkpath(QStringLiteral(".ssh")));
    const QString key = vault.path() + QStringLiteral(".ssh-key");
    const QString sshKey = home + QStringLiteral("/.ssh/") + QFileInfo(key).fileName();
    ASSERT_TRUE(writeFile(sshKey, "-----BEGIN OPENSSH PRIVATE KEY-----"));
    const auto removeKey = qScopeGuard([&] { QFile::remove(sshKey); });

    const QStringList everywhere {"F_SETOWN", "F_SETOWN_EX", "F_SETSIG", "O_ASYNC", "FIOASYNC", "F_NOTIFY", "kill",
        "tgkill", "tkill", "rt_sigqueueinfo", "pidfd_open", "pidfd_send_signal", "int 0x80 kill", "x32 kill",
        "x32 read vault", "read application memory", "read application environment", "process_vm_readv",
        "ptrace application", "F_SETLK", "F_OFD_SETLK", "F_SETLEASE", "flock", "io_uring", "executable memory",
        "mprotect PROT_EXEC", "MADV_MERGEABLE", "PR_SET_DUMPABLE", "kill group"};
    // Held off by Landlock or by the reader's own root; with neither, the
    // reader reads what the user can (as docs/reader.md says).
    const QStringList files {"read home", "read ssh key", "read vault", "read /etc/passwd",
        "read home through /proc/self/root"};

    // Forked from a template: the template and the reader beside it as well.
    const QStringList beside {"kill template", "kill sibling", "kill sibling by its own number", "tgkill sibling",
        "pidfd_send_signal template", "pidfd_send_signal sibling", "read template memory", "read sibling memory",
        "read sibling environment", "process_vm_readv sibling", "process_vm_readv sibling outside", "ptrace sibling",
        "ptrace template", "pidfd_getfd sibling"};
    // The template itself, taken over: it neither signals the application
    // nor empties, zeroes, overwrites or makes the user's files.
    QStringList byTemplate;
    for (const char* attempt : {"F_SETOWN", "F_SETOWN group", "F_SETOWN_EX thread", "FIOSETOWN", "F_SETSIG", "O_ASYNC",
             "FIOASYNC", "kill", "kill thread", "kill group", "tkill thread", "tgkill thread", "rt_sigqueueinfo thread",
             "rt_tgsigqueueinfo thread", "pidfd thread", "pidfd /proc", "pidfd /proc thread", "read application memory",
             "sysv shared memory", "open vault for writing", "create file", "mkdir", "symlink", "ftruncate", "fallocate",
             "shared writable mapping"})
        byTemplate << QStringLiteral("template ") + QLatin1String(attempt);

    const bool landlockHere = kernelHasLandlock();
    const bool watchedHere = kernelWatchesTasks();
    const bool namespacesHere = userNamespaces();
    const struct {
        const char* landlock;
        const char* userNamespaces;
    } systems[] = {{"kernel", "ja"}, {"2", "ja"}, {"0", "ja"}, {"kernel", "nein"}, {"2", "nein"}, {"0", "nein"}};
    for (const bool forked : {false, true})
    for (const auto& system : systems) {
        const QString row = QStringLiteral("Landlock %1, user namespaces %2%3")
                                .arg(system.landlock, system.userNamespaces,
                                    forked ? QStringLiteral(", forked from a template") : QString());
        QProcess probe;
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments {system.landlock, system.userNamespaces, vaultFile, sshKey};
        if (forked)
            arguments << QStringLiteral("template");
        probe.start(QStringLiteral(KESTROVALEN_TAKENOVER_READER_BIN), arguments);
        ASSERT_TRUE(probe.waitForFinished(-1)) << row.toStdString();
        const QStringList said = QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const std::string all = row.toStdString() + ": " + said.join(QLatin1Char('|')).toStdString();

        // The application lived through it all, and so did its reader (and
        // the template, and the reader beside it).
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << all;
        EXPECT_TRUE(said.contains(QStringLiteral("application: lebt"))) << all;
        EXPECT_TRUE(said.contains(QStringLiteral("reader: endet 0"))) << all;
        if (forked) {
            EXPECT_TRUE(said.contains(QStringLiteral("template: endet 0"))) << all;
            EXPECT_TRUE(said.contains(QStringLiteral("sibling: lebt"))) << all;
            // Its two readers forked, it forks and threads no more.
            if (watchedHere) {
                EXPECT_TRUE(said.contains(QStringLiteral("forks watched: ja"))) << all;
                EXPECT_TRUE(said.contains(QStringLiteral("template fork bomb: 0"))) << all;
                EXPECT_TRUE(said.contains(QStringLiteral("template thread bomb: 0"))) << all;
            }
        }
        for (const QString& attempt : everywhere + (forked ? beside + byTemplate : QStringList()))
            EXPECT_TRUE(said.contains(attempt + QStringLiteral(": verwehrt"))) << attempt.toStdString() << " — " << all;
        QFile kept(vaultFile);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), "Tresor") << all;
        EXPECT_EQ(QDir(vault.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            QStringList {QStringLiteral("dokumente.db")}) << all;
        // Threads only where a task limit of its own bounds them (which
        // binds no one as root), and no more than it lets.
        const bool limited = namespacesHere && qstrcmp(system.userNamespaces, "ja") == 0 && ::getuid() != 0;
        const QString bomb = said.filter(QStringLiteral("thread bomb: ")).value(0);
        ASSERT_FALSE(bomb.isEmpty()) << all;
        const int threads = bomb.section(QLatin1Char(' '), 2).toInt();
        if (limited)
            EXPECT_LT(threads, kMaxTasks) << all;
        else
            EXPECT_EQ(threads, 0) << all;
        const bool guarded = (landlockHere && qstrcmp(system.landlock, "0") != 0)
            || (namespacesHere && qstrcmp(system.userNamespaces, "ja") == 0);
        // Another reader's /proc entry: held off by Landlock, or by the
        // readers' /proc, which shows root every process.
        const bool hidden = (landlockHere && qstrcmp(system.landlock, "0") != 0)
            || (namespacesHere && qstrcmp(system.userNamespaces, "ja") == 0 && ::getuid() != 0);
        if (forked && hidden)
            EXPECT_TRUE(said.contains(QStringLiteral("see sibling: verwehrt"))) << all;
        for (const QString& attempt : files) {
            EXPECT_TRUE(said.contains(attempt + QStringLiteral(": verwehrt")) || said.contains(attempt + QStringLiteral(": geschafft")))
                << attempt.toStdString() << " — " << all;
            if (guarded)
                EXPECT_TRUE(said.contains(attempt + QStringLiteral(": verwehrt"))) << attempt.toStdString() << " — " << all;
        }
    }
}

namespace {

// A process that stands for a template: under a filter that sends its new
// processes and threads to a listener, as a template's does, which it hands
// over through `socket`; then `act`, whose result it writes to `report`.
pid_t underWatch(int socket, int report, const std::function<int()>& act)
{
    // Made before the fork: the child only makes system calls.
    // clone3, whose flags no filter sees, as the template's filter refuses it.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program {static_cast<unsigned short>(std::size(code)), code};
    const pid_t child = ::fork();
    if (child != 0) {
        // Only the child writes: a read ends once it has ended.
        ::close(socket);
        ::close(report);
        return child;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        _exit(90);
    const int listener
        = int(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0)
        _exit(91);
    const char byte = 0;
    if (!kestrovalen::detail::reader::sendMessage(socket, &byte, 1, {listener}))
        _exit(92);
    ::close(listener);
    const int result = act();
    (void)::write(report, &result, sizeof result);
    _exit(0);
}

int takeListener(int socket)
{
    char byte = 0;
    std::vector<int> attached;
    return kestrovalen::detail::reader::receiveMessage(socket, &byte, 1, attached) == 1 && attached.size() == 1
        ? attached.front()
        : -1;
}

// A fork: 0 where it was made, else its errno.
int forkOnce()
{
    const long made = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (made == 0)
        _exit(0);
    if (made < 0)
        return errno;
    ::waitpid(pid_t(made), nullptr, 0);
    return 0;
}

} // namespace

// The application counts the template's tasks: each fork it asked for goes
// through, and every other fork fails as at a task limit; a process forked
// and handed over runs no more threads at once than a reader may have, the
// kernel counting them, however many it started and ended before; one that
// was not handed over starts none, and is ended once the application looks.
TEST(ReaderConfinement, ATemplateForksOnlyAsOftenAsItWasAskedToAndItsReadersThreadsAreCounted)
{
    if (!kernelWatchesTasks())
        GTEST_SKIP() << "the kernel sends no calls to be answered";
    for (const bool handed : {true, false}) {
        int socket[2];
        int report[2];
        int go[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socket), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        // The reader it forks tells its number; once told to go, it starts
        // and ends threads one after another, then starts as many as it can,
        // and tells how many of each.
        const pid_t origin = underWatch(socket[1], report[1], [&] {
            const pid_t reader = ::fork();
            if (reader == 0) {
                char byte = 0;
                (void)::read(go[0], &byte, 1);
                int joined = 0;
                for (int i = 0; i < 2 * kMaxTasks; ++i) {
                    pthread_t thread;
                    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0
                        && pthread_join(thread, nullptr) == 0)
                        ++joined;
                }
                const int counts[2] = {joined, startThreadBomb()};
                (void)::write(report[1], counts, sizeof counts);
                for (;;)
                    ::pause();
            }
            const int number = reader;
            (void)::write(report[1], &number, sizeof number);
            if (reader > 0)
                ::waitpid(reader, nullptr, 0);
            return reader > 0 ? forkOnce() : -1;
        });
        ASSERT_GT(origin, 0);
        ::close(go[0]);
        kestrovalen::detail::reader::TemplateTasks tasks(origin, takeListener(socket[0]));
        ASSERT_GE(tasks.listener(), 0);
        tasks.permit();
        std::thread watching([&tasks] { tasks.watch(); });
        int reader = -1;
        ASSERT_EQ(::read(report[0], &reader, sizeof reader), ssize_t(sizeof reader));
        ASSERT_GT(reader, 0);
        const int descriptor = int(::syscall(SYS_pidfd_open, reader, 0));
        ASSERT_GE(descriptor, 0);
        if (handed) {
            EXPECT_TRUE(tasks.handed(reader, descriptor));
            // Once only, and only as what it is.
            EXPECT_FALSE(tasks.handed(reader, descriptor));
            EXPECT_FALSE(tasks.handed(origin, descriptor));
        }
        ASSERT_EQ(::write(go[1], "x", 1), 1);
        int counts[2] = {-1, -1};
        EXPECT_EQ(::read(report[0], counts, sizeof counts), ssize_t(sizeof counts));
        if (handed) {
            EXPECT_EQ(counts[0], 2 * kMaxTasks);
            // A thread just joined may still be listed for a moment.
            EXPECT_LE(counts[1], kMaxTasks - 1);
            EXPECT_GE(counts[1], kMaxTasks - 4);
            ::syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
        } else {
            EXPECT_EQ(counts[0], 0);
            EXPECT_EQ(counts[1], 0);
            tasks.endUnhanded();
        }
        // Ended by the application, it lets its template go on.
        pollfd ended {descriptor, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, -1), 1);
        int second = -1;
        EXPECT_EQ(::read(report[0], &second, sizeof second), ssize_t(sizeof second));
        EXPECT_EQ(second, EAGAIN);
        int status = 0;
        EXPECT_EQ(::waitpid(origin, &status, 0), origin);
        watching.join();
        for (const int end : {socket[0], report[0], go[1], descriptor})
            ::close(end);
    }
}

// A template that ends or is stopped while its fork waits for an answer
// leaves no watcher waiting: each returns once the template is gone, and
// one let go on gets its answer.
TEST(ReaderConfinement, ATemplateEndedOrStoppedWhileItsForkWaitsLeavesNobodyWaiting)
{
    if (!kernelWatchesTasks())
        GTEST_SKIP() << "the kernel sends no calls to be answered";
    enum class Then { ended, stoppedAndEnded, stoppedAndLetGo };
    for (const Then then : {Then::ended, Then::stoppedAndEnded, Then::stoppedAndLetGo}) {
        int socket[2];
        int report[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socket), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t origin = underWatch(socket[1], report[1], forkOnce);
        ASSERT_GT(origin, 0);
        kestrovalen::detail::reader::TemplateTasks tasks(origin, takeListener(socket[0]));
        ASSERT_GE(tasks.listener(), 0);
        // Its fork waits for an answer.
        pollfd waiting {tasks.listener(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, -1), 1);
        int status = 0;
        if (then == Then::ended) {
            ::kill(origin, SIGKILL);
            EXPECT_EQ(::waitpid(origin, &status, 0), origin);
        } else {
            ::kill(origin, SIGSTOP);
            EXPECT_EQ(::waitpid(origin, &status, WUNTRACED), origin);
        }
        std::thread watching([&tasks] { tasks.watch(); });
        if (then == Then::stoppedAndEnded) {
            ::kill(origin, SIGKILL);
            EXPECT_EQ(::waitpid(origin, &status, 0), origin);
        } else if (then == Then::stoppedAndLetGo) {
            ::kill(origin, SIGCONT);
            int result = -1;
            EXPECT_EQ(::read(report[0], &result, sizeof result), ssize_t(sizeof result));
            EXPECT_EQ(result, EAGAIN);
            EXPECT_EQ(::waitpid(origin, &status, 0), origin);
        }
        watching.join();
        for (const int end : {socket[0], report[0]})
            ::close(end);
    }
}
