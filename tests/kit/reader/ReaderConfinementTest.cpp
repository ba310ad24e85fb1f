// A reader that a file took over reaches nothing outside itself on the
// kernels users have: with this kernel's Landlock, with an older one that
// scopes no signals, with none at all, and with user namespaces refused;
// started on its own, and forked from a template, where it reaches neither
// the template nor the reader beside it. It starts no swarm of threads, and
// the application starts one after it. A template taken over reaches
// neither the application nor the user's files on any of them.
#include "kit/reader/ReaderConfinement_p.h"

#include "support/TestUtil.h"
#include "support/UserNamespaces.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using kestrovalen::detail::reader::kMaxTasks;
using kestrovalen::test::userNamespaces;

bool kernelHasLandlock()
{
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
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
             "open vault for writing", "create file", "mkdir", "symlink", "ftruncate", "fallocate",
             "shared writable mapping"})
        byTemplate << QStringLiteral("template ") + QLatin1String(attempt);

    const bool landlockHere = kernelHasLandlock();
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
