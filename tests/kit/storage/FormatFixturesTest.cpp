// The archive and the vault's state file opened from bytes an earlier build
// wrote: their keys, contexts and record layout are pinned by what is stored.
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ServerChoice.h"
#include "kit/storage/ArchiveReader.h"
#include "kit/storage/ArchiveWriter.h"
#include "kit/storage/Vault.h"
#include "support/FormatFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrovalen;
using kestrovalen::test::countingBytes;
using kestrovalen::test::formatFixture;

namespace {

// Pinned to UTC, so the same number gives the same date and time in whatever zone the tests run.
QDateTime at(qint64 milliseconds)
{
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
}

const QByteArray fixedFile = "%PDF-1.4 Vertrag";

// The document both tests expect back. All values set here are constants or derived from fixedFile
// (16 bytes, so fileSize is 16), which keeps it equal from run to run. Changing one breaks the
// comparison with bytes stored earlier.
Document fixedDocument()
{
    Document document;
    document.id = QUuid(QStringLiteral("6f1d2c3b-4a59-4e8f-9a7b-0c1d2e3f4a5b"));
    document.kind = DocumentKind::contract;
    document.title = QStringLiteral("Mietvertrag");
    // 1735689600000 ms is 2025-01-01 00:00 UTC; modifiedAt below is 86400000 ms later, exactly one
    // day.
    document.date = at(1735689600000);
    document.issuer = QStringLiteral("Hausverwaltung Süd");
    document.tags = {QStringLiteral("Wohnung")};
    document.text = QStringLiteral("Mietvertrag über die Wohnung");
    document.pageCount = 1;
    document.fileType = QStringLiteral("pdf");
    document.fileSize = fixedFile.size();
    document.fileKey = FileKey(countingBytes(0x40));
    document.contentHash = Sha256::hex(fixedFile);
    document.createdAt = at(1735689600000);
    document.modifiedAt = at(1735776000000);
    return document;
}

} // namespace

TEST(FormatFixtures, ArchiveOpensWithTheAccountKeys)
{
    // The keys are derived again from the same fixed bytes, so the stored archive opens only while
    // that derivation still gives what it was written with.
    const RecoveryKey recoveryKey(countingBytes(0x00));
    const AccountKeys keys(recoveryKey);
    const Document document = fixedDocument();
    const QByteArray file = fixedFile;
    const Archive::LearnedTable learned {{QStringLiteral("muster gmbh"), {{QStringLiteral("net"), {QStringLiteral("Auszahlung")}}}}};

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("Archiv.kestrovalen"));
    // The callback builds the archive at path and hands back its bytes, empty if the file cannot
    // be reopened. finish() has to come before the read, so that the complete archive is returned.
    const QByteArray bytes = formatFixture(QStringLiteral("archive.kestrovalen"), [&] {
        ArchiveWriter writer(path, keys, 1);
        writer.add(document, file);
        writer.addLearned(learned);
        writer.finish();
        QFile written(path);
        return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    });
    // The fixture's bytes replace whatever the callback may have left at path, so the reader sees
    // exactly these. Closing flushes them before the reader opens the file.
    QFile copy(path);
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
    copy.write(bytes);
    copy.close();

    ArchiveReader reader(path, keys);
    EXPECT_EQ(reader.header().accountID, keys.accountID());
    // Items come back in the order they were written: document, learned table, then nothing.
    // get_if gives null for another kind of item, so each ASSERT stops the test before the pointer
    // is used.
    auto first = reader.next();
    ASSERT_TRUE(first);
    const auto* item = std::get_if<ArchiveReader::DocumentItem>(&*first);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->document, document);
    EXPECT_EQ(item->file, file);
    auto second = reader.next();
    ASSERT_TRUE(second);
    const auto* table = std::get_if<ArchiveReader::LearnedItem>(&*second);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->table, learned);
    EXPECT_FALSE(reader.next());
}

TEST(FormatFixtures, StateFileOpensInTheVault)
{
    const RecoveryKey recoveryKey(countingBytes(0x00));
    const AccountKeys keys(recoveryKey);
    const MasterKey master(countingBytes(0x20));
    const Document document = fixedDocument();

    const QByteArray sealed = formatFixture(QStringLiteral("state.kestrovalen"), [&] {
        Vault::LocalState state;
        state.entries.emplace(document.id, Vault::Entry {document, 7, QStringLiteral("ab"), false});
        state.cursor = 7;
        state.learned[QStringLiteral("muster gmbh")][QStringLiteral("net")] = QStringList {QStringLiteral("Auszahlung")};
        // As the vault seals it (its context is the local-state label).
        return Envelope::seal(state.toJson(), master.localStateKey(), QString::fromLatin1(labels::localState));
    });

    QTemporaryDir root;
    // The vault is given only the root and the record, so the state must lie in the subfolder
    // named after the account ID in lower case. Opening a QFile creates no folders, hence mkpath
    // first.
    const QString folder = root.filePath(lowerUuid(keys.accountID()));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile stateFile(folder + QStringLiteral("/state.kestrovalen"));
    ASSERT_TRUE(stateFile.open(QIODevice::WriteOnly));
    stateFile.write(sealed);
    stateFile.close();

    const AccountRecord record {keys.accountID(), ServerChoice::custom(QUrl(QStringLiteral("https://vault.example.org"))),
                                QStringLiteral("Test"), keys.wrap(master), at(1735689600000)};
    const Vault vault(record, keys, master, std::nullopt, root.path());
    const QList<Document> documents = vault.documents();
    // An assertion, because first() on an empty list is undefined.
    ASSERT_EQ(documents.size(), 1);
    EXPECT_EQ(documents.first(), document);
    // The cursor is stored beside the entries, so this shows that more than the documents was read
    // from the state.
    EXPECT_EQ(vault.snapshot().cursor, 7);
}
