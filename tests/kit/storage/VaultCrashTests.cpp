/*
 * Starts the test binary again as a child that works on a vault, kills it mid-work, then opens the
 * same folder in the parent and checks what survived. Settings travel to the child through
 * environment variables, and stored ids come back as ack lines on its standard output, so both
 * tests must agree on these. Folder and server outlive the rounds, so each child continues from
 * what the last kill left. A vault in an empty folder finally shows what the server holds.
 */
#include "VaultTestSupport.h"

#include "kit/core/UuidText.h"
#include "kit/network/ServerClient.h"

#include "support/ServerProcess.h"
#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

constexpr char childRoot[] = "KESTROVALEN_CRASH_ROOT";
constexpr char childServer[] = "KESTROVALEN_CRASH_SERVER";
constexpr char childToken[] = "KESTROVALEN_CRASH_TOKEN";
constexpr char childKeys[] = "KESTROVALEN_CRASH_KEYS"; // recovery key hex, master key hex

} // namespace

// The body of the child process that the crash test kills: it changes and
// synchronises the vault without pause, and reports each document whose
// add() returned.
TEST(VaultCrashChild, changeAndSyncUntilKilled)
{
    // The loop below has no exit, so an ordinary run of the whole binary must leave here.
    if (!qEnvironmentVariableIsSet(childRoot))
        GTEST_SKIP() << "runs only as the crash test's child";
    const QList<QByteArray> keys = qgetenv(childKeys).split(' ');
    const RecoveryKey recoveryKey(QByteArray::fromHex(keys.at(0)));
    const AccountKeys accountKeys(recoveryKey);
    const MasterKey master(QByteArray::fromHex(keys.at(1)));
    const AccountRecord record { accountKeys.accountID(),
        ServerChoice { QUrl(qEnvironmentVariable(childServer)), false }, QStringLiteral("Test"),
        accountKeys.wrap(master), utc(2024, 1, 1) };
    Vault vault(record, accountKeys, master, qEnvironmentVariable(childToken), qEnvironmentVariable(childRoot));
    // Seeded afresh in each child, so the work differs from round to round even though the
    // parent's delays repeat.
    QRandomGenerator random = QRandomGenerator::securelySeeded();
    for (int step = 0;; ++step) {
        const Document added = vault.add(makeDocument(QStringLiteral("Dokument %1").arg(step)),
            QByteArray(int(random.bounded(64, 4096)), char('a' + step % 26)));
        // Printed only after add() returned. Standard output is a pipe here and therefore
        // buffered; without the flush, SIGKILL would discard acks the parent has to check.
        std::printf("ack %s\n", lowerUuid(added.id).toLatin1().constData());
        std::fflush(stdout);
        const QList<Document> documents = vault.documents();
        // The add above guarantees a document, so the bound is never zero.
        Document some = documents.at(int(random.bounded(documents.size())));
        some.notes = QStringLiteral("bearbeitet %1").arg(step);
        vault.update(some);
        if (step % 3 == 0) {
            // The list predates the update, but its content hash still holds, because an update
            // leaves the hash alone.
            const Document& replaced = documents.at(int(random.bounded(documents.size())));
            vault.replaceFile(replaced.id, QByteArray(100, 'r'), replaced.contentHash.value_or(QString()));
        }
        // Mixes the queue: step 0 replaces and syncs, step 3 only replaces, step 4 only syncs,
        // step 5 does neither.
        if (step % 2 == 0) {
            try {
                (void)vault.sync();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "sync: %s\n", error.what());
            }
        }
    }
}

// A child killed at random points while it saves and synchronises: the state
// file opens every time, every acknowledged document is there, and the
// outbox replays to a server that then holds them all.
TEST(VaultCrash, killedWhileSavingAndSyncingLosesNothingAcknowledged)
{
    // Every round signs in afresh, faster than one address may by default.
    ServerProcess server({ QStringLiteral("--challenge-limit"), QStringLiteral("1000") });
    const QUrl serverUrl(server.baseUrl());
    TestAccount account;
    const auto signIn = registerOn(account, serverUrl);
    QTemporaryDir root;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childRoot), root.path());
    environment.insert(QString::fromLatin1(childServer), serverUrl.toString());
    environment.insert(QString::fromLatin1(childToken), signIn());
    environment.insert(QString::fromLatin1(childKeys),
        QString::fromLatin1(account.recoveryKey.bytes().toHex() + ' ' + account.master.raw().toByteArray().toHex()));

    // Never cleared, so each round also checks the documents of all earlier ones.
    QSet<QUuid> acknowledged;
    QRandomGenerator random(20241214);
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--gtest_filter=VaultCrashChild.changeAndSyncUntilKilled") });
        ASSERT_TRUE(child.waitForStarted(-1));
        // Once it has stored its first document, kill it somewhere in its work.
        QByteArray output;
        // The wait also ends with false when the child exits early, so a failed start of the work
        // cannot hang the loop.
        while (!output.contains("ack ") && child.waitForReadyRead(-1))
            output += child.readAllStandardOutput();
        QThread::msleep(random.bounded(1, 250));
        ::kill(pid_t(child.processId()), SIGKILL);
        // The child must be gone before the vault is opened here; acks it flushed before dying are
        // still in the pipe.
        child.waitForFinished();
        output += child.readAllStandardOutput();
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("ack "))
                acknowledged.insert(QUuid::fromString(QLatin1String(line.mid(4))));
        }

        const auto vault = account.open(root.path(), serverUrl, signIn());
        // Extra entries are fine, since the kill can fall between the save and the ack.
        const auto state = vault->snapshot();
        for (const QUuid& id : acknowledged)
            ASSERT_TRUE(state.entries.contains(id)) << "round " << round << " lost " << lowerUuid(id).toStdString();
    }
    ASSERT_GE(acknowledged.size(), rounds);

    const auto vault = account.open(root.path(), serverUrl, signIn());
    (void)vault->sync();
    EXPECT_EQ(vault->pendingChanges(), 0);
    QTemporaryDir elsewhere;
    const auto fresh = account.open(elsewhere.path(), serverUrl, signIn());
    (void)fresh->sync();
    const auto state = fresh->snapshot();
    for (const QUuid& id : acknowledged) {
        ASSERT_TRUE(state.entries.contains(id));
        // Compared with the surviving vault, as random replacements leave no fixed content to
        // expect.
        EXPECT_EQ(fresh->file(id), vault->file(id));
    }
}
