#include "VaultTestSupport.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ServerError.h"
#include "kit/storage/Archive.h"
#include "kit/storage/ArchiveError.h"
#include "kit/storage/ArchiveReader.h"
#include "kit/storage/ArchiveWriter.h"
#include "kit/storage/FileChangedError.h"
#include "kit/storage/FileError.h"
#include "FailingDisk.h"
#include "support/ForwardingProxy.h"
#include "support/ServerProcess.h"
#include "support/TestUtil.h"
#include "support/VaultRecords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <csignal>
#include <thread>
#include <sys/file.h>
#include <sys/resource.h>

using namespace kestrovalen;
using kestrovalen::test::TestAccount;
using kestrovalen::test::makeDocument;

namespace {

using ProgressCalls = std::vector<std::pair<qint64, qint64>>;

Vault::Progress recordInto(ProgressCalls& calls)
{
    return [&calls](qint64 done, qint64 total) { calls.emplace_back(done, total); };
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray content(const char* seed, qsizetype size)
{
    QByteArray bytes;
    bytes.reserve(size);
    while (bytes.size() < size)
        bytes.append(seed);
    bytes.truncate(size);
    return bytes;
}

class VaultArchiveTest : public ::testing::Test {
protected:
    QString root(const QString& name) const { return dir.filePath(name); }
    QString file(const QString& name) const { return dir.filePath(name); }

    // The documents of a vault by title.
    static std::map<QString, Document> byTitle(const Vault& vault)
    {
        std::map<QString, Document> map;
        for (const Document& document : vault.documents())
            map.emplace(document.title, document);
        return map;
    }

    // After a failed import into vault "b": only the document of that title
    // is there, saved, and nothing but its blob.
    void expectOnlyKept(const QString& title)
    {
        const auto reopened = account.open(root(QStringLiteral("b")));
        ASSERT_EQ(reopened->documents().size(), 1);
        const Document kept = reopened->documents().front();
        EXPECT_EQ(kept.title, title);
        EXPECT_EQ(QDir(reopened->dir() + QStringLiteral("/blobs")).entryList(QDir::Files),
            QStringList { lowerUuid(kept.id) });
    }

    QTemporaryDir dir;
    TestAccount account;
};

} // namespace

TEST_F(VaultArchiveTest, ExportingAnEmptyVault)
{
    auto vault = account.open(root(QStringLiteral("a")));
    ProgressCalls calls;
    EXPECT_EQ(vault->exportArchive(file(QStringLiteral("e.kestrovalen")), recordInto(calls)), 0);
    EXPECT_EQ(calls, (ProgressCalls { { 0, 0 } }));

    ArchiveReader reader(file(QStringLiteral("e.kestrovalen")), account.keys);
    EXPECT_EQ(reader.header().documentCount, 0);
    auto item = reader.next();
    ASSERT_TRUE(item);
    EXPECT_TRUE(std::get<ArchiveReader::LearnedItem>(*item).table.empty());
    EXPECT_FALSE(reader.next());
}

TEST_F(VaultArchiveTest, ExportThenImportIntoAnotherVault)
{
    auto source = account.open(root(QStringLiteral("a")));
    const std::vector<std::pair<QString, QByteArray>> files {
        { QStringLiteral("leer"), {} },
        { QStringLiteral("klein"), "%PDF-1.4 klein" },
        { QStringLiteral("gross"), content("Seite ", Archive::chunkSize + 11) },
    };
    for (const auto& [title, bytes] : files)
        (void)source->add(makeDocument(title), bytes);
    source->learn(QStringLiteral("Acme"), PayslipField::gross, QStringLiteral("gesamtbrutto"));

    ProgressCalls calls;
    const QString archive = file(QStringLiteral("x.kestrovalen"));
    EXPECT_EQ(source->exportArchive(archive, recordInto(calls)), 3);
    EXPECT_EQ(calls, (ProgressCalls { { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 3 } }));

    auto target = account.open(root(QStringLiteral("b")));
    calls.clear();
    EXPECT_EQ(target->importArchive(archive, std::nullopt, recordInto(calls)), (Vault::ImportResult { 3, 0 }));
    EXPECT_EQ(calls.back(), (std::pair<qint64, qint64>(3, 3)));
    EXPECT_EQ(calls.size(), 4u);

    const auto before = byTitle(*source);
    const auto after = byTitle(*target);
    ASSERT_EQ(after.size(), 3u);
    for (const auto& [title, bytes] : files) {
        const Document& original = before.at(title);
        const Document& imported = after.at(title);
        EXPECT_NE(imported.id, original.id);
        EXPECT_NE(imported.fileKey, original.fileKey);
        Document same = imported;
        same.id = original.id;
        same.fileKey = original.fileKey;
        EXPECT_EQ(same, original) << title.toStdString();
        EXPECT_EQ(target->file(imported.id), bytes);
    }
    EXPECT_EQ(target->pendingChanges(), 3);
    EXPECT_EQ(target->learned(QStringLiteral("Acme")).at(PayslipField::gross), QStringList { QStringLiteral("gesamtbrutto") });

    // Again into the same vault: everything is known by now.
    EXPECT_EQ(target->importArchive(archive, std::nullopt, [](qint64, qint64) { }), (Vault::ImportResult { 0, 3 }));
    EXPECT_EQ(target->pendingChanges(), 3);
}

// A batch that falls due while the archive is read is saved beside the
// reading: a progress call midway holds the import until the files before
// are synced (the syncer takes them sixteen at a time) and the batch is due.
// Everything still comes out whole and saved, queued for upload in the
// archive's order, with the learned labels.
TEST_F(VaultArchiveTest, ABatchDueMidwayIsSavedBesideTheReading)
{
    auto source = account.open(root(QStringLiteral("a")));
    std::map<QString, QByteArray> files;
    for (int i = 0; i < 40; ++i) {
        const QString title = QStringLiteral("d%1").arg(i);
        files[title] = content(title.toLatin1().constData(), 100 * (i + 1));
        (void)source->add(makeDocument(title), files[title]);
    }
    source->learn(QStringLiteral("Acme"), PayslipField::net, QStringLiteral("auszahlung"));
    const QString archive = file(QStringLiteral("x.kestrovalen"));
    EXPECT_EQ(source->exportArchive(archive, [](qint64, qint64) { }), 40);

    auto target = account.open(root(QStringLiteral("b")));
    const auto held = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    const auto result = target->importArchive(archive, std::nullopt, [&](qint64 done, qint64) {
        if (done == 20)
            std::this_thread::sleep_until(held);
    });
    EXPECT_EQ(result, (Vault::ImportResult { 40, 0 }));

    auto reopened = account.open(root(QStringLiteral("b")));
    // What was saved is what the vault held, blob hashes included.
    EXPECT_EQ(reopened->snapshot().entries, target->snapshot().entries);
    const auto imported = byTitle(*reopened);
    ASSERT_EQ(imported.size(), 40u);
    for (const auto& [title, bytes] : files)
        EXPECT_EQ(reopened->file(imported.at(title).id), bytes) << title.toStdString();
    std::map<QUuid, QString> titles;
    for (const auto& [title, document] : imported)
        titles[document.id] = title;
    QStringList queued;
    for (const Vault::Op& op : reopened->snapshot().outbox)
        queued.append(titles.at(op.id));
    QStringList archived;
    for (const Document& document : source->documents())
        archived.append(document.title);
    EXPECT_EQ(queued, archived);
    EXPECT_EQ(reopened->learned(QStringLiteral("Acme")).at(PayslipField::net), QStringList { QStringLiteral("auszahlung") });
}

TEST_F(VaultArchiveTest, ImportIntoAVaultThatHoldsSomeDocuments)
{
    auto vault = account.open(root(QStringLiteral("a")));
    // Held already, under another id and with other metadata.
    (void)vault->add(makeDocument(QStringLiteral("eigener Titel")), "gleicher Inhalt");
    (void)vault->add(makeDocument(QStringLiteral("nur hier")), "anderer Inhalt");
    // Held without content hash: recognised through its blob when that is here.
    const Document unhashed = vault->add(makeDocument(QStringLiteral("ohne Hash, Blob da")), "blob da");
    const Document missing = vault->add(makeDocument(QStringLiteral("ohne Hash, Blob fort")), "blob fort");
    vault->edit([&](Vault::LocalState& state) {
        state.entries.at(unhashed.id).doc.contentHash.reset();
        state.entries.at(missing.id).doc.contentHash.reset();
    });
    ASSERT_TRUE(QFile::remove(vault->blobPath(missing.id)));
    const qint64 queued = vault->pendingChanges();

    const QString archive = file(QStringLiteral("i.kestrovalen"));
    {
        ArchiveWriter writer(archive, account.keys, 7);
        writer.add(makeDocument(QStringLiteral("archiv: gleicher Inhalt")), "gleicher Inhalt");
        writer.add(makeDocument(QStringLiteral("archiv: neu")), "neu");
        writer.add(makeDocument(QStringLiteral("archiv: neu, doppelt")), "neu");
        writer.add(makeDocument(QStringLiteral("archiv: blob da")), "blob da");
        writer.add(makeDocument(QStringLiteral("archiv: blob fort")), "blob fort");
        writer.finish();
    }
    ProgressCalls calls;
    EXPECT_EQ(vault->importArchive(archive, std::nullopt, recordInto(calls)), (Vault::ImportResult { 2, 3 }));
    // Totals come from the header, whatever the file holds.
    EXPECT_EQ(calls, (ProgressCalls { { 0, 7 }, { 1, 7 }, { 2, 7 }, { 3, 7 }, { 4, 7 }, { 7, 7 } }));
    const auto titles = byTitle(*vault);
    EXPECT_TRUE(titles.contains(QStringLiteral("archiv: neu")));
    EXPECT_TRUE(titles.contains(QStringLiteral("archiv: blob fort")));
    EXPECT_FALSE(titles.contains(QStringLiteral("archiv: neu, doppelt")));
    EXPECT_FALSE(titles.contains(QStringLiteral("archiv: gleicher Inhalt")));
    EXPECT_EQ(titles.size(), 6u);
    EXPECT_EQ(vault->pendingChanges(), queued + 2);
}

TEST_F(VaultArchiveTest, ArchiveOfAnotherAccountNeedsItsRecoveryKey)
{
    TestAccount other;
    auto theirs = other.open(root(QStringLiteral("theirs")));
    (void)theirs->add(makeDocument(QStringLiteral("fremd")), "fremder Inhalt");
    const QString archive = file(QStringLiteral("o.kestrovalen"));
    (void)theirs->exportArchive(archive, [](qint64, qint64) { });

    auto mine = account.open(root(QStringLiteral("mine")));
    const auto error = test::expectThrow<ArchiveError>([&] { (void)mine->importArchive(archive, std::nullopt, [](qint64, qint64) { }); });
    EXPECT_EQ(error.errorCase(), ArchiveError::Case::wrongKey);
    EXPECT_TRUE(mine->documents().isEmpty());
    EXPECT_FALSE(QFile::exists(root(QStringLiteral("mine/")) + lowerUuid(account.keys.accountID()) + QStringLiteral("/state.kestrovalen")));

    EXPECT_EQ(mine->importArchive(archive, other.recoveryKey, [](qint64, qint64) { }), (Vault::ImportResult { 1, 0 }));
    const Document imported = mine->documents().at(0);
    EXPECT_EQ(mine->file(imported.id), "fremder Inhalt");
    EXPECT_EQ(mine->pendingChanges(), 1);
}

TEST_F(VaultArchiveTest, LearnedLabelsMerge)
{
    auto vault = account.open(root(QStringLiteral("a")));
    for (const char* label : { "d", "c", "b", "a" })
        vault->learn(QStringLiteral("acme"), PayslipField::net, QString::fromLatin1(label));
    const QString archive = file(QStringLiteral("l.kestrovalen"));
    {
        ArchiveWriter writer(archive, account.keys, 0);
        writer.addLearned({
            { QStringLiteral("acme"), { { QStringLiteral("net"), { QStringLiteral("b"), QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z") } } } },
            { QStringLiteral("neu"), { { QStringLiteral("gross"), { QStringLiteral("brutto") } }, { QStringLiteral("care"), {} } } },
        });
        writer.finish();
    }
    EXPECT_EQ(vault->importArchive(archive, std::nullopt, [](qint64, qint64) { }), (Vault::ImportResult { 0, 0 }));
    const auto learned = vault->snapshot().learned;
    EXPECT_EQ(learned.at(QStringLiteral("acme")).at(QStringLiteral("net")),
        (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("x") }));
    EXPECT_EQ(learned.at(QStringLiteral("neu")).at(QStringLiteral("gross")), QStringList { QStringLiteral("brutto") });
    EXPECT_TRUE(learned.at(QStringLiteral("neu")).at(QStringLiteral("care")).isEmpty());

    // Saved at once: a vault opened afresh sees them.
    auto reopened = account.open(root(QStringLiteral("a")));
    EXPECT_EQ(reopened->snapshot().learned, learned);
}

TEST_F(VaultArchiveTest, CutArchiveKeepsWhatItImportedAndResumes)
{
    auto source = account.open(root(QStringLiteral("a")));
    for (int i = 0; i < 4; ++i)
        (void)source->add(makeDocument(QStringLiteral("d%1").arg(i)), QByteArray("Inhalt ") + QByteArray::number(i));
    const QString archive = file(QStringLiteral("c.kestrovalen"));
    (void)source->exportArchive(archive, [](qint64, qint64) { });

    const QByteArray whole = readFile(archive);
    // Two documents are four records (document and chunk each); cut inside the fifth.
    qsizetype at = 12 + qFromBigEndian<quint32>(whole.constData() + 8);
    for (int record = 0; record < 4; ++record)
        at += 4 + qFromBigEndian<quint32>(whole.constData() + at);
    const QString cut = file(QStringLiteral("cut.kestrovalen"));
    writeFile(cut, whole.left(at + 10));

    auto target = account.open(root(QStringLiteral("b")));
    const auto error = test::expectThrow<ArchiveError>([&] { (void)target->importArchive(cut, std::nullopt, [](qint64, qint64) { }); });
    EXPECT_EQ(error.errorCase(), ArchiveError::Case::incomplete);
    EXPECT_EQ(target->documents().size(), 2);
    EXPECT_EQ(target->pendingChanges(), 2);
    // What was imported is saved, not only held in memory.
    EXPECT_EQ(account.open(root(QStringLiteral("b")))->documents().size(), 2);

    EXPECT_EQ(target->importArchive(archive, std::nullopt, [](qint64, qint64) { }), (Vault::ImportResult { 2, 2 }));
    EXPECT_EQ(target->documents().size(), 4);
}

TEST_F(VaultArchiveTest, FailedExportLeavesTheDestinationAlone)
{
    auto vault = account.open(root(QStringLiteral("a")));
    const Document lost = vault->add(makeDocument(QStringLiteral("ohne Blob")), "weg");
    ASSERT_TRUE(QFile::remove(vault->blobPath(lost.id)));
    const QString destination = file(QStringLiteral("keep.kestrovalen"));
    writeFile(destination, "das alte Archiv");
    // The blob is neither here nor on a reachable server.
    test::expectThrow<ServerError>([&] { (void)vault->exportArchive(destination, [](qint64, qint64) { }); });
    EXPECT_EQ(readFile(destination), "das alte Archiv");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("keep.kestrovalen") });
}

// The finished archive is read back before it replaces the destination: one
// that cannot be read back is not reported as made, and says which backup
// it was.
TEST_F(VaultArchiveTest, AnArchiveThatDoesNotReadBackFailsTheExport)
{
    auto vault = account.open(root(QStringLiteral("a")));
    (void)vault->add(makeDocument(QStringLiteral("klein")), content("klein ", 1000));
    (void)vault->add(makeDocument(QStringLiteral("gross")), content("Seite ", 3 * Archive::chunkSize));
    const QString destination = file(QStringLiteral("sicherung.kestrovalen"));
    writeFile(destination, "das alte Archiv");
    const auto export_ = [&] { return vault->exportArchive(destination, [](qint64, qint64) { }); };
    // Counted first: one that never comes fails nothing.
    test::FailingDisk::Fault opening { test::FailingDisk::Call::open, std::numeric_limits<qint64>::max(), EIO, false,
        QStringLiteral(".part") };
    qint64 openings = 0;
    {
        const test::FailingDisk counting({ dir.path() }, opening);
        const QString other = file(QStringLiteral("zaehlen.kestrovalen"));
        (void)vault->exportArchive(other, [](qint64, qint64) { });
        openings = counting.count(test::FailingDisk::Call::open);
        QFile::remove(other);
    }
    {
        // The last opening of the hidden file is the check's.
        opening.nth = openings;
        const test::FailingDisk disk({ dir.path() }, opening);
        const auto error = test::expectThrow<ArchiveCheckError>([&] { (void)export_(); });
        EXPECT_TRUE(disk.fired());
        EXPECT_TRUE(error.message().contains(QStringLiteral("„sicherung.kestrovalen“"))) << error.what();
    }
    EXPECT_EQ(readFile(destination), "das alte Archiv");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("sicherung.kestrovalen") });
    EXPECT_EQ(export_(), 2);
}

// Records that an earlier version wrote from a stale copy name another
// file's size or hash. The file opens with the record's own key under the
// document's id, so it is certainly the document's: reading it, or exporting
// it, mends the record, keeps it so and queues the fix for the server. An
// export that meets a wrong hash only after writing the file starts over
// with the mended record; where the mended record cannot be saved, it fails
// naming the document and what to do.
TEST_F(VaultArchiveTest, AnOldWrongRecordIsMendedFromItsOwnFile)
{
    struct Row {
        const char* name;
        bool wrongSize;
        bool byExport;
    };
    const Row rows[] = {
        { "size", true, false },
        { "hash", false, false },
        { "size-export", true, true },
        { "hash-export", false, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString name = QString::fromLatin1(row.name);
        auto vault = account.open(root(name));
        const QByteArray held = content("Seite ", 1200);
        const Document stored = vault->add(makeDocument(QStringLiteral("Vertrag")), held);
        vault->edit([&](Vault::LocalState& state) {
            Vault::Entry& entry = state.entries.at(stored.id);
            if (row.wrongSize)
                entry.doc.fileSize = 4000;
            else
                entry.doc.contentHash = Sha256::hex("eine andere Datei");
            // As it came from the server.
            entry.revision = 3;
            entry.dirty = false;
            state.outbox.clear();
        });
        if (row.byExport) {
            const QString destination = file(name + QStringLiteral(".kestrovalen"));
            const auto export_ = [&] { return vault->exportArchive(destination, [](qint64, qint64) { }); };
            if (!row.wrongSize) {
                const test::FailingDisk disk({ root(name) }, { test::FailingDisk::Call::rename, 1, EIO, true, {} });
                const auto error = test::expectThrow<FileChangedError>([&] { (void)export_(); });
                EXPECT_EQ(error.errorCase(), FileChangedError::Case::notMended);
                EXPECT_TRUE(error.message().contains(QStringLiteral("„Vertrag“"))) << error.what();
                EXPECT_FALSE(QFile::exists(destination));
                EXPECT_FALSE(vault->snapshot().entries.at(stored.id).dirty);
            }
            EXPECT_EQ(export_(), 1);
            const TestAccount fresh;
            auto imported = fresh.open(root(name + QStringLiteral("-neu")));
            EXPECT_EQ(imported->importArchive(destination, account.recoveryKey, [](qint64, qint64) { }).imported, 1);
            (void)test::expectRecordsDescribeFiles(*imported);
        } else {
            EXPECT_EQ(vault->file(stored.id), held);
        }
        for (int reopened = 0; reopened < 2; ++reopened) {
            const Vault::Entry now = vault->snapshot().entries.at(stored.id);
            EXPECT_EQ(now.doc.fileSize, held.size());
            EXPECT_EQ(now.doc.contentHash, Sha256::hex(held));
            EXPECT_EQ(now.doc.title, QStringLiteral("Vertrag"));
            EXPECT_TRUE(now.dirty);
            EXPECT_EQ(vault->pendingChanges(), 1);
            vault = account.open(root(name));
        }
    }
}

// A blob held here goes into the archive in pieces before its tag is
// checked: a damaged one fails the export and leaves no archive behind.
TEST_F(VaultArchiveTest, DamagedBlobFailsTheExport)
{
    auto vault = account.open(root(QStringLiteral("a")));
    const Document damaged = vault->add(makeDocument(QStringLiteral("kaputt")), content("Seite ", Archive::chunkSize + 3));
    QByteArray sealed = readFile(vault->blobPath(damaged.id));
    sealed[sealed.size() / 2] = char(sealed[sealed.size() / 2] ^ 1);
    writeFile(vault->blobPath(damaged.id), sealed);
    const QString destination = file(QStringLiteral("x.kestrovalen"));
    EXPECT_ANY_THROW((void)vault->exportArchive(destination, [](qint64, qint64) { }));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {});
}

namespace {

// Writes beyond a size fail with EFBIG in every thread of the process, as on
// a full disk; the signal that would end the process is ignored meanwhile.
struct FileSizeLimit {
    rlimit old {};
    sighandler_t oldHandler;

    explicit FileSizeLimit(rlim_t bytes)
        : oldHandler(std::signal(SIGXFSZ, SIG_IGN))
    {
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit limited = old;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
};

} // namespace

// Sealing and writing run on threads of their own: a write that fails there
// still fails the export or import with the file error, leaves no partial
// archive or staged blob, and an import of the same archive later completes.
TEST_F(VaultArchiveTest, AFullDiskFailsExportAndImportCleanly)
{
    auto source = account.open(root(QStringLiteral("a")));
    for (int i = 0; i < 3; ++i)
        (void)source->add(makeDocument(QStringLiteral("klein %1").arg(i)), content("klein ", 1000 + i));
    (void)source->add(makeDocument(QStringLiteral("gross")), content("Seite ", 3 * Archive::chunkSize));
    const QString archive = file(QStringLiteral("x.kestrovalen"));
    EXPECT_EQ(source->exportArchive(archive, [](qint64, qint64) { }), 4);
    const QStringList before = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);

    auto target = account.open(root(QStringLiteral("b")));
    const QDir blobs = QFileInfo(target->blobPath(QUuid::createUuid())).dir();
    {
        const FileSizeLimit limit(2 << 20);
        const auto exported = test::expectThrow<FileError>(
            [&] { (void)source->exportArchive(file(QStringLiteral("y.kestrovalen")), [](qint64, qint64) { }); });
        EXPECT_EQ(exported.systemError(), EFBIG);
        const auto imported
            = test::expectThrow<FileError>([&] { (void)target->importArchive(archive, std::nullopt, [](qint64, qint64) { }); });
        EXPECT_EQ(imported.systemError(), EFBIG);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), before);
    // Whatever was imported is whole; nothing half-written stays.
    EXPECT_EQ(blobs.entryList(QDir::Files | QDir::Hidden).size(), target->documents().size());
    for (const Document& document : target->documents())
        EXPECT_EQ(Sha256::hex(target->file(document.id)), document.contentHash);

    const auto again = target->importArchive(archive, std::nullopt, [](qint64, qint64) { });
    EXPECT_EQ(again.imported + again.skipped, 4);
    EXPECT_EQ(target->documents().size(), 4);
}

// An archive cut inside a document's file: the documents before it are
// kept and saved, the half-sealed file of the cut one is gone.
// A small file's piece that fails its tag ends the import as damaged where
// it sits: the document before it stays, nothing of it is left behind.
TEST_F(VaultArchiveTest, AFlippedByteInASmallFileFailsTheImport)
{
    auto source = account.open(root(QStringLiteral("a")));
    for (int i = 0; i < 3; ++i)
        (void)source->add(makeDocument(QStringLiteral("d%1").arg(i), test::utc(2024, 3 - i, 1)), QByteArray("Inhalt ") + QByteArray::number(i));
    const QString archive = file(QStringLiteral("f.kestrovalen"));
    (void)source->exportArchive(archive, [](qint64, qint64) { });
    QByteArray whole = readFile(archive);
    // Records: document, chunk, document, chunk: flip a byte inside the fourth.
    qsizetype at = 12 + qFromBigEndian<quint32>(whole.constData() + 8);
    for (int record = 0; record < 3; ++record)
        at += 4 + qFromBigEndian<quint32>(whole.constData() + at);
    const qsizetype inside = at + 4 + qFromBigEndian<quint32>(whole.constData() + at) / 2;
    whole[inside] = char(whole[inside] ^ 0x20);
    const QString flipped = file(QStringLiteral("flipped.kestrovalen"));
    writeFile(flipped, whole);

    auto target = account.open(root(QStringLiteral("b")));
    const auto error = test::expectThrow<ArchiveError>([&] { (void)target->importArchive(flipped, std::nullopt, [](qint64, qint64) { }); });
    EXPECT_EQ(error.errorCase(), ArchiveError::Case::damaged);
    expectOnlyKept(QStringLiteral("d0"));
}

TEST_F(VaultArchiveTest, ArchiveCutInsideAFileLeavesNoStagedBlob)
{
    auto source = account.open(root(QStringLiteral("a")));
    // Newest first: the small one goes first.
    (void)source->add(makeDocument(QStringLiteral("ganz"), test::utc(2024, 5, 1)), "ganz");
    (void)source->add(makeDocument(QStringLiteral("gross"), test::utc(2024, 4, 1)), content("Seite ", Archive::chunkSize + 3));
    const QString archive = file(QStringLiteral("c.kestrovalen"));
    (void)source->exportArchive(archive, [](qint64, qint64) { });
    const QByteArray whole = readFile(archive);
    // Records: small document, its chunk, large document, its first chunk: cut in that one.
    qsizetype at = 12 + qFromBigEndian<quint32>(whole.constData() + 8);
    for (int record = 0; record < 3; ++record)
        at += 4 + qFromBigEndian<quint32>(whole.constData() + at);
    const QString cut = file(QStringLiteral("cut.kestrovalen"));
    writeFile(cut, whole.left(at + 4 + Archive::chunkSize / 2));

    auto target = account.open(root(QStringLiteral("b")));
    EXPECT_THROW((void)target->importArchive(cut, std::nullopt, [](qint64, qint64) { }), ArchiveError);
    expectOnlyKept(QStringLiteral("ganz"));
}

// A file that differs from its content hash, small or in several pieces,
// fails the import as damaged; it leaves neither a document nor a blob, and
// what came before it stays.
TEST_F(VaultArchiveTest, AFileThatDiffersFromItsHashFailsTheImport)
{
    for (const qsizetype size : { qsizetype(6), 2 * Archive::chunkSize + 5 }) {
        SCOPED_TRACE(size);
        const QString archive = file(QStringLiteral("h-%1.kestrovalen").arg(size));
        {
            ArchiveWriter writer(archive, account.keys, 3);
            Document first = makeDocument(QStringLiteral("erste"), test::utc(2024, 1, 1));
            writer.add(first, content("erste ", size));
            Document forged = makeDocument(QStringLiteral("falsch"), test::utc(2024, 2, 1));
            forged.contentHash = Sha256::hex(QByteArrayLiteral("etwas anderes"));
            writer.add(forged, content("falsch ", size));
            writer.add(makeDocument(QStringLiteral("dritte"), test::utc(2024, 3, 1)), content("dritte ", size));
            writer.finish();
        }
        const QString dir = root(QStringLiteral("b-%1").arg(size));
        auto target = account.open(dir);
        const auto error = test::expectThrow<ArchiveError>([&] { (void)target->importArchive(archive, std::nullopt, [](qint64, qint64) { }); });
        EXPECT_EQ(error.errorCase(), ArchiveError::Case::damaged);
        target.reset();
        const auto reopened = account.open(dir);
        QStringList titles;
        QStringList blobs;
        for (const Document& document : reopened->documents()) {
            titles.append(document.title);
            blobs.append(lowerUuid(document.id));
        }
        EXPECT_TRUE(titles.contains(QStringLiteral("erste")));
        EXPECT_FALSE(titles.contains(QStringLiteral("falsch")));
        blobs.sort();
        EXPECT_EQ(QDir(reopened->dir() + QStringLiteral("/blobs")).entryList(QDir::Files, QDir::Name), blobs);
    }
}

// A file replaced while an export runs, here or by a pull from another
// computer, goes into the archive with the record that describes it: the
// archive imports whole into a new account.
TEST_F(VaultArchiveTest, AFileReplacedDuringAnExportGoesInWithItsRecord)
{
    const test::ServerProcess server;
    const QUrl url(server.baseUrl());
    for (const bool pulled : { false, true }) {
        SCOPED_TRACE(pulled ? "replaced there and pulled" : "replaced here");
        const TestAccount account;
        const auto signIn = test::registerOn(account, url);
        QTemporaryDir here;
        QTemporaryDir there;
        auto vault = account.open(here.path(), url, signIn());
        auto other = account.open(there.path(), url, signIn());
        std::vector<Document> stored;
        for (int index = 0; index < 3; ++index)
            stored.push_back(vault->add(makeDocument(QStringLiteral("Dokument %1").arg(index)),
                content("alte Fassung ", 4000 + index)));
        (void)vault->sync();
        (void)other->sync();
        const QString destination = file(QStringLiteral("sicherung.kestrovalen"));
        (void)vault->exportArchive(destination, [&](qint64 done, qint64) {
            if (done != 1)
                return;
            // Between two documents the export holds nothing of the vault.
            for (const Document& document : stored) {
                const QByteArray replacement = content(document.title.toUtf8().constData(), 1200);
                Vault& replacing = pulled ? *other : *vault;
                replacing.replaceFile(document.id, replacement, *document.contentHash);
            }
            if (pulled) {
                (void)other->sync();
                (void)vault->sync();
            }
        });

        const TestAccount fresh;
        QTemporaryDir freshRoot;
        auto imported = fresh.open(freshRoot.path());
        EXPECT_EQ(imported->importArchive(destination, account.recoveryKey, [](qint64, qint64) { }).imported, 3);
        (void)test::expectRecordsDescribeFiles(*imported);
    }
}

// A second export into the folder starts just as the first has made its
// hidden file, still empty and not yet locked, and takes it for what a
// crashed export left: both exports still end whole, and nothing is left.
TEST_F(VaultArchiveTest, TwoExportsIntoOneFolderBothEndWhole)
{
    auto vault = account.open(root(QStringLiteral("a")));
    (void)vault->add(makeDocument(QStringLiteral("A")), "a");
    (void)vault->add(makeDocument(QStringLiteral("B")), "b");
    const QString out = file(QStringLiteral("ausgabe"));
    ASSERT_TRUE(QDir().mkpath(out));
    const auto export_ = [&](const char* name) {
        return vault->exportArchive(out + QLatin1Char('/') + QLatin1String(name), [](qint64, qint64) { });
    };
    bool second = false;
    ArchiveWriter::detail::afterCreating = [&](const QString&) {
        if (!std::exchange(second, true))
            EXPECT_EQ(export_("zweite.kestrovalen"), 2);
    };
    const auto noHook = qScopeGuard([] { ArchiveWriter::detail::afterCreating = {}; });
    EXPECT_EQ(export_("erste.kestrovalen"), 2);
    EXPECT_TRUE(second);
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden),
        (QStringList { QStringLiteral("erste.kestrovalen"), QStringLiteral("zweite.kestrovalen") }));
    for (const char* name : { "erste.kestrovalen", "zweite.kestrovalen" }) {
        const TestAccount fresh;
        QTemporaryDir freshRoot;
        auto imported = fresh.open(freshRoot.path());
        EXPECT_EQ(imported->importArchive(out + QLatin1Char('/') + QLatin1String(name), account.recoveryKey,
                      [](qint64, qint64) { }).imported,
            2);
    }
}

// Hidden partial archives that a crashed export left go with the next export
// into the folder; one still being written, and a file that is no archive,
// stay.
TEST_F(VaultArchiveTest, TheNextExportRemovesWhatACrashedOneLeft)
{
    auto vault = account.open(root(QStringLiteral("a")));
    (void)vault->add(makeDocument(QStringLiteral("A")), "a");
    const QString out = file(QStringLiteral("ausgabe"));
    ASSERT_TRUE(QDir().mkpath(out));
    const auto part = [&](const char* name) {
        return QStringLiteral(".%1.%2.part").arg(QLatin1String(name), upperUuid(QUuid::createUuid()));
    };
    const QByteArray magic(Archive::magic, Archive::magicSize);
    const QString crashed = part("sicherung.kestrovalen");
    const QString crashedAtOnce = part("andere.kestrovalen");
    const QString foreign = part("film.mkv");
    const QString busy = part("sicherung.kestrovalen");
    writeFile(out + QLatin1Char('/') + crashed, magic + "halb geschrieben");
    writeFile(out + QLatin1Char('/') + crashedAtOnce, {});
    writeFile(out + QLatin1Char('/') + foreign, "kein Archiv");
    writeFile(out + QLatin1Char('/') + busy, magic);
    QFile held(out + QLatin1Char('/') + busy);
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    ASSERT_EQ(::flock(held.handle(), LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(vault->exportArchive(out + QStringLiteral("/sicherung.kestrovalen"), [](qint64, qint64) { }), 1);
    QStringList expected { foreign, busy, QStringLiteral("sicherung.kestrovalen") };
    expected.sort();
    QStringList left = QDir(out).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    EXPECT_EQ(left, expected);
}

// One archive imported more than once into one account: twice here, on two
// computers at once (their syncs one after the other or at the same time),
// with a sync bringing the other computer's copies midway, and again after
// a document of it was deleted (known here, or not yet pulled). Each
// archived document ends as one document on both computers, whose record
// describes its file; one deleted before the import is back once, whether
// the importing computer knew of the deletion or not, and one deleted after
// it stays deleted.
TEST_F(VaultArchiveTest, AnArchiveImportedAgainOrOnTwoComputersAddsEachDocumentOnce)
{
    const test::ServerProcess server;
    const QUrl base(server.baseUrl());
    enum class Case { twiceHere, twoAtOnce, twoSyncingTogether, syncDuringTheImport, deletedThenImportedAgain,
        deletedElsewhereNotYetPulled, deletedElsewhereStillHeldHere, deletedElsewhereImportedOffline,
        deletedElsewhereAfterTheImport };
    const std::vector<std::pair<const char*, Case>> rows {
        { "twice here", Case::twiceHere },
        { "two computers at once, then their syncs in turn", Case::twoAtOnce },
        { "two computers at once, then their syncs together", Case::twoSyncingTogether },
        { "a sync bringing the other computer's copies midway", Case::syncDuringTheImport },
        { "a document deleted, then the archive imported again", Case::deletedThenImportedAgain },
        { "a document deleted elsewhere, imported before pulling that", Case::deletedElsewhereNotYetPulled },
        { "a document deleted elsewhere, imported where it is still held", Case::deletedElsewhereStillHeldHere },
        { "a document deleted elsewhere, imported with the server out of reach",
            Case::deletedElsewhereImportedOffline },
        { "the same archive imported on both, a document deleted elsewhere after that",
            Case::deletedElsewhereAfterTheImport },
    };
    for (const auto& [name, row] : rows) {
        SCOPED_TRACE(name);
        const TestAccount owner;
        const auto signIn = test::registerOn(owner, base);
        QTemporaryDir roots;
        const auto source = owner.open(roots.filePath(QStringLiteral("quelle")));
        std::set<QByteArray> files;
        for (int i = 0; i < 6; ++i) {
            const QByteArray bytes = content(QByteArray("Dokument ").append(char('A' + i)).constData(), 300 + 100 * i);
            (void)source->add(makeDocument(QStringLiteral("d%1").arg(i)), bytes);
            files.insert(bytes);
        }
        const QString archive = roots.filePath(QStringLiteral("x.kestrovalen"));
        ASSERT_EQ(source->exportArchive(archive, [](qint64, qint64) { }), 6);
        const auto here = owner.open(roots.filePath(QStringLiteral("hier")), base, signIn());
        auto there = owner.open(roots.filePath(QStringLiteral("dort")), base, signIn());
        const auto importInto = [&](Vault& vault, const Vault::Progress& progress = {}) {
            return vault.importArchive(archive, std::nullopt, progress ? progress : [](qint64, qint64) { });
        };
        const auto removeOne = [&](Vault& vault) {
            const Document gone = vault.documents().front();
            vault.remove(gone.id);
            return gone.id;
        };
        // The archive imported here, sent (and pulled there, if so), then one
        // of its documents deleted here, and that sent too.
        const auto importedThenOneDeletedHere = [&](bool pulledThere) {
            (void)importInto(*here);
            (void)here->sync();
            if (pulledThere)
                (void)there->sync();
            (void)removeOne(*here);
            (void)here->sync();
        };

        switch (row) {
        case Case::twiceHere:
            EXPECT_EQ(importInto(*here), (Vault::ImportResult { 6, 0 }));
            EXPECT_EQ(importInto(*here), (Vault::ImportResult { 0, 6 }));
            break;
        case Case::twoAtOnce:
            (void)importInto(*here);
            (void)importInto(*there);
            (void)here->sync();
            (void)there->sync();
            break;
        case Case::twoSyncingTogether: {
            (void)importInto(*here);
            (void)importInto(*there);
            // Sending the same documents at once, each meets the other's
            // copies and takes them: both syncs complete.
            const auto syncAlongside = [](Vault& vault) { EXPECT_NO_THROW((void)vault.sync()); };
            auto other = std::async(std::launch::async, [&] { syncAlongside(*there); });
            syncAlongside(*here);
            other.get();
            break;
        }
        case Case::syncDuringTheImport: {
            (void)importInto(*there);
            (void)there->sync();
            // A batch is due after the third document, so that some copies
            // are in the state and others still on their way when the sync
            // comes after the fourth.
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
            (void)importInto(*here, [&](qint64 done, qint64) {
                if (done == 2)
                    std::this_thread::sleep_until(due);
                if (done == 4)
                    std::async(std::launch::async, [&] { (void)here->sync(); }).get();
            });
            break;
        }
        case Case::deletedThenImportedAgain: {
            (void)importInto(*here);
            (void)here->sync();
            (void)there->sync();
            (void)removeOne(*here);
            (void)here->sync();
            (void)there->sync();
            // Both know of the deletion, and both import again before
            // either sends its copy.
            EXPECT_EQ(importInto(*there), (Vault::ImportResult { 1, 5 }));
            EXPECT_EQ(importInto(*here), (Vault::ImportResult { 1, 5 }));
            break;
        }
        case Case::deletedElsewhereNotYetPulled:
            // A restore of what was deleted: it stays, on both. The other
            // computer has pulled nothing yet.
            importedThenOneDeletedHere(false);
            EXPECT_EQ(importInto(*there), (Vault::ImportResult { 1, 5 }));
            break;
        case Case::deletedElsewhereStillHeldHere:
            // Held there until the deletion is pulled: not a reason to skip it.
            importedThenOneDeletedHere(true);
            EXPECT_EQ(importInto(*there), (Vault::ImportResult { 1, 5 }));
            break;
        case Case::deletedElsewhereImportedOffline: {
            importedThenOneDeletedHere(false);
            const QString folder = roots.filePath(QStringLiteral("dort"));
            const QString token = signIn();
            there.reset();
            there = owner.open(folder, QUrl(QStringLiteral("http://127.0.0.1:9")));
            const Vault::ImportResult result = importInto(*there);
            EXPECT_EQ(result, (Vault::ImportResult { 6, 0 }));
            EXPECT_FALSE(result.serverAsked);
            there.reset();
            there = owner.open(folder, base, token);
            break;
        }
        case Case::deletedElsewhereAfterTheImport: {
            // The deletion came after the import: it wins there too, over
            // the copy there that was never sent.
            (void)importInto(*here);
            EXPECT_EQ(importInto(*there), (Vault::ImportResult { 6, 0 }));
            (void)here->sync();
            files.erase(here->file(here->documents().front().id));
            (void)removeOne(*here);
            (void)here->sync();
            break;
        }
        }
        for (int round = 0; round < 3; ++round) {
            for (Vault* computer : { here.get(), there.get() })
                EXPECT_NO_THROW((void)computer->sync());
        }
        for (Vault* computer : { here.get(), there.get() }) {
            const auto held = test::expectRecordsDescribeFiles(*computer);
            std::set<QByteArray> contents;
            for (const auto& [id, document] : held)
                contents.insert(document.second);
            EXPECT_EQ(held.size(), files.size());
            EXPECT_TRUE(contents == files);
            EXPECT_EQ(computer->pendingChanges(), 0);
        }
        EXPECT_EQ(here->snapshot().entries, there->snapshot().entries);
    }
}

// An import whose save fails adds nothing, also to the vault in hand: no
// document shown, no upload queued, no label merged, and nothing for the
// next save to write. Tried again, it imports everything.
TEST_F(VaultArchiveTest, AnImportWhoseSaveFailsLeavesTheVaultAsItWas)
{
    auto source = account.open(root(QStringLiteral("a")));
    for (int i = 0; i < 3; ++i)
        (void)source->add(makeDocument(QStringLiteral("d%1").arg(i)), content("Inhalt", 100 + i));
    source->learn(QStringLiteral("Acme"), PayslipField::net, QStringLiteral("auszahlung"));
    const QString archive = file(QStringLiteral("x.kestrovalen"));
    (void)source->exportArchive(archive, [](qint64, qint64) { });

    auto target = account.open(root(QStringLiteral("b")));
    target->learn(QStringLiteral("Acme"), PayslipField::gross, QStringLiteral("brutto"));
    const auto before = target->snapshot();
    {
        const test::FailingDisk disk({ root(QStringLiteral("b")) },
            { test::FailingDisk::Call::rename, 1, EIO, true, QStringLiteral("state.kestrovalen") });
        EXPECT_THROW((void)target->importArchive(archive, std::nullopt, [](qint64, qint64) { }), FileError);
    }
    EXPECT_EQ(target->snapshot(), before);
    target->learn(QStringLiteral("Acme"), PayslipField::gross, QStringLiteral("brutto"));
    EXPECT_EQ(account.open(root(QStringLiteral("b")))->snapshot().entries, before.entries);

    EXPECT_EQ(target->importArchive(archive, std::nullopt, [](qint64, qint64) { }), (Vault::ImportResult { 3, 0 }));
    EXPECT_EQ(test::expectRecordsDescribeFiles(*target).size(), 3u);
}

// A backup made on a computer that holds the account's records but not its
// files asks the server for each file. One the server no longer has (deleted
// elsewhere: its deletion met on the server for the first document, pulled
// by a sync during the export for the last) is left out and named; one busy
// answer is asked again; a server out of reach or busy throughout leaves
// out for now what is not held here, named with why, asking a bounded few
// times, and the next export has it all. The archive holds what the export
// counted, each file once.
TEST_F(VaultArchiveTest, ABackupHoldsEveryDocumentOfTheAccountOrNamesWhatItLacks)
{
    const test::ServerProcess server;
    const QUrl base(server.baseUrl());
    test::ForwardingProxy proxy(server.port());
    enum class Case { withoutFiles, oneBusyAnswer, deletedFirst, deletedLastDuringTheExport, outOfReach, busyThroughout };
    const std::vector<std::pair<const char*, Case>> rows {
        { "a computer without files", Case::withoutFiles },
        { "one busy answer", Case::oneBusyAnswer },
        { "the first document deleted elsewhere", Case::deletedFirst },
        { "the last document deleted elsewhere, pulled during the export", Case::deletedLastDuringTheExport },
        { "the server out of reach", Case::outOfReach },
        { "the server busy throughout", Case::busyThroughout },
    };
    const auto isBlob = [](const test::ForwardingProxy::Exchange& exchange) {
        return exchange.method == "GET" && exchange.path.ends_with("/blob");
    };
    for (const auto& [name, row] : rows) {
        SCOPED_TRACE(name);
        proxy.setBeforeForward({});
        const TestAccount owner;
        const auto signIn = test::registerOn(owner, base);
        QTemporaryDir roots;
        const auto maker = owner.open(roots.filePath(QStringLiteral("maker")), base, signIn());
        std::map<QUuid, QByteArray> files;
        for (int i = 0; i < 6; ++i) {
            const QByteArray bytes = content(QByteArray("Datei ").append(char('A' + i)).constData(), 200 + 50 * i);
            files.emplace(maker->add(makeDocument(QStringLiteral("d%1").arg(i)), bytes).id, bytes);
        }
        (void)maker->sync();
        const QString folder = roots.filePath(QStringLiteral("ohne Dateien"));
        const QString token = signIn();
        auto computer = owner.open(folder, proxy.url(), token);
        (void)computer->sync();
        const QList<Document> listed = computer->documents();
        std::vector<qint64> pauses;
        const auto pausesInto = [&](Vault& vault) {
            vault.setPause([&](std::chrono::milliseconds wait) { pauses.push_back(wait.count()); });
        };
        pausesInto(*computer);
        Vault::Progress progress = [](qint64, qint64) { };
        std::atomic<int> blobsAsked = 0;
        std::optional<QUuid> held;
        switch (row) {
        case Case::withoutFiles:
            break;
        case Case::oneBusyAnswer:
            proxy.setBeforeForward([&](test::ForwardingProxy::Exchange& exchange) {
                if (isBlob(exchange) && ++blobsAsked == 3)
                    exchange.status = 503;
            });
            break;
        case Case::deletedFirst:
            maker->remove(listed.front().id);
            (void)maker->sync();
            break;
        case Case::deletedLastDuringTheExport:
            maker->remove(listed.back().id);
            (void)maker->sync();
            progress = [&](qint64 done, qint64) {
                if (done == 2)
                    (void)computer->sync();
            };
            break;
        case Case::outOfReach:
        case Case::busyThroughout:
            // Opened once here: its file goes in without asking.
            held = listed[2].id;
            (void)computer->file(*held);
            if (row == Case::outOfReach) {
                computer.reset();
                computer = owner.open(folder, QUrl(QStringLiteral("http://127.0.0.1:9")), token);
                pausesInto(*computer);
            } else {
                proxy.setBeforeForward([&](test::ForwardingProxy::Exchange& exchange) {
                    if (isBlob(exchange)) {
                        ++blobsAsked;
                        exchange.status = 503;
                    }
                });
            }
            break;
        }

        const QString archive = roots.filePath(QStringLiteral("sicherung.kestrovalen"));
        Vault::LeftOut leftOut;
        const qint64 written = computer->exportArchive(archive, progress, &leftOut);
        std::set<QUuid> expected;
        for (const auto& [id, bytes] : files)
            expected.insert(id);
        switch (row) {
        case Case::withoutFiles:
        case Case::oneBusyAnswer:
            EXPECT_EQ(written, 6);
            EXPECT_EQ(leftOut.lacking() + leftOut.deleted.size(), 0);
            EXPECT_EQ(pauses, (row == Case::oneBusyAnswer ? std::vector<qint64> { 2000 } : std::vector<qint64> {}));
            break;
        case Case::deletedFirst:
        case Case::deletedLastDuringTheExport: {
            const Document gone = row == Case::deletedFirst ? listed.front() : listed.back();
            EXPECT_EQ(written, 5);
            ASSERT_EQ(leftOut.deleted.size(), 1);
            EXPECT_EQ(leftOut.deleted.front().id, gone.id);
            EXPECT_EQ(leftOut.lacking(), 0);
            EXPECT_TRUE(pauses.empty());
            expected.erase(gone.id);
            break;
        }
        case Case::outOfReach:
        case Case::busyThroughout: {
            EXPECT_EQ(written, 1);
            EXPECT_EQ(leftOut.unavailable.size(), 5);
            EXPECT_EQ(leftOut.lacking(), 5);
            const ServerError why = test::expectThrow<ServerError>([&] { std::rethrow_exception(leftOut.why); });
            if (row == Case::outOfReach) {
                EXPECT_EQ(why.errorCase(), ServerError::Case::offline);
            } else {
                EXPECT_EQ(why.number(), 503);
                // Twice in a row, then once more after each of two pauses.
                EXPECT_EQ(blobsAsked, 6);
            }
            EXPECT_EQ(pauses, (std::vector<qint64> { 2000, 4000 }));
            expected = { *held };
            break;
        }
        }
        // The archive holds what was counted, each file once and whole.
        const auto readBack = [&](const std::set<QUuid>& ids) {
            QTemporaryDir into;
            const auto fresh = owner.open(into.path());
            EXPECT_EQ(fresh->importArchive(archive, std::nullopt, [](qint64, qint64) { }).imported, qint64(ids.size()));
            std::multiset<QByteArray> got;
            for (const auto& [id, document] : test::expectRecordsDescribeFiles(*fresh))
                got.insert(document.second);
            std::multiset<QByteArray> wanted;
            for (const QUuid& id : ids)
                wanted.insert(files.at(id));
            EXPECT_TRUE(got == wanted);
        };
        readBack(expected);
        if (row != Case::outOfReach && row != Case::busyThroughout)
            continue;
        // Tried again once the server gives them: everything.
        proxy.setBeforeForward({});
        computer.reset();
        computer = owner.open(folder, proxy.url(), token);
        leftOut = {};
        EXPECT_EQ(computer->exportArchive(archive, [](qint64, qint64) { }, &leftOut), 6);
        EXPECT_EQ(leftOut.lacking(), 0);
        expected.clear();
        for (const auto& [id, bytes] : files)
            expected.insert(id);
        readBack(expected);
    }
}

// A backup restored where the account's documents are on the server: on a
// new computer before its first pull, with the server asked and not (an
// edit made to a restored document before that pull stays), and on a
// computer that has not pulled a deletion made elsewhere, with the server
// asked and not, its file held there and not, and once that deletion was
// pulled. Each row ends with every computer holding each document once, the
// deleted one back under an id of its own, and the edit made kept.
TEST_F(VaultArchiveTest, ARestoreBringsEachDocumentBackOnce)
{
    const test::ServerProcess server;
    const QUrl base(server.baseUrl());
    const QUrl outOfReach(QStringLiteral("http://127.0.0.1:9"));
    enum class Restorer { newComputer, maker, withoutFiles };
    enum class Deletion { none, notPulled, pulled };
    struct Row {
        const char* name;
        Restorer restorer;
        Deletion deletion;
        bool asked;
        bool editedBeforeTheSync;
        Vault::ImportResult expected;
    };
    const std::vector<Row> rows {
        { "a new computer before its first pull", Restorer::newComputer, Deletion::none, true, false, { 0, 6 } },
        { "a new computer before its first pull, offline", Restorer::newComputer, Deletion::none, false, false, { 6, 0 } },
        { "a new computer offline, a restored document renamed before the pull", Restorer::newComputer, Deletion::none,
            false, true, { 6, 0 } },
        { "a deletion not pulled", Restorer::maker, Deletion::notPulled, true, false, { 1, 5 } },
        { "a deletion not pulled, offline", Restorer::maker, Deletion::notPulled, false, false, { 0, 6 } },
        { "a deletion not pulled, offline, without files", Restorer::withoutFiles, Deletion::notPulled, false, false,
            { 6, 0 } },
        { "a deletion pulled, offline", Restorer::maker, Deletion::pulled, false, false, { 1, 5 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TestAccount owner;
        const auto signIn = test::registerOn(owner, base);
        QTemporaryDir roots;
        const QString makerFolder = roots.filePath(QStringLiteral("maker"));
        const QString makerToken = signIn();
        auto maker = owner.open(makerFolder, base, makerToken);
        std::set<QByteArray> files;
        for (int i = 0; i < 6; ++i) {
            const QByteArray bytes = content(QByteArray("Brief ").append(char('A' + i)).constData(), 250 + 50 * i);
            (void)maker->add(makeDocument(QStringLiteral("d%1").arg(i)), bytes);
            files.insert(bytes);
        }
        (void)maker->sync();
        const QString archive = roots.filePath(QStringLiteral("sicherung.kestrovalen"));
        ASSERT_EQ(maker->exportArchive(archive, [](qint64, qint64) { }), 6);
        const auto other = owner.open(roots.filePath(QStringLiteral("anderer")), base, signIn());
        (void)other->sync();
        const QString restorerFolder = roots.filePath(QStringLiteral("wiederherstellen"));
        const QString restorerToken = signIn();
        std::unique_ptr<Vault> restorer;
        if (row.restorer == Restorer::withoutFiles) {
            restorer = owner.open(restorerFolder, base, restorerToken);
            (void)restorer->sync();
        }
        if (row.deletion != Deletion::none) {
            other->remove(other->documents().front().id);
            (void)other->sync();
        }
        if (row.deletion == Deletion::pulled)
            (void)maker->sync();
        // The restore, on a computer opened with or without its server.
        const auto openRestorer = [&](const QUrl& server) {
            if (row.restorer == Restorer::maker) {
                maker.reset();
                maker = owner.open(makerFolder, server, makerToken);
                return;
            }
            restorer.reset();
            restorer = owner.open(restorerFolder, server, restorerToken);
        };
        openRestorer(row.asked ? base : outOfReach);
        Vault& restoring = row.restorer == Restorer::maker ? *maker : *restorer;
        const Vault::ImportResult result = restoring.importArchive(archive, std::nullopt, [](qint64, qint64) { });
        EXPECT_EQ(result, row.expected);
        EXPECT_EQ(result.serverAsked, row.asked);
        if (row.editedBeforeTheSync) {
            Document renamed = restoring.documents().front();
            renamed.title = QStringLiteral("umbenannt");
            restoring.update(renamed);
        }
        openRestorer(base);

        std::vector<Vault*> computers { maker.get(), other.get() };
        if (restorer)
            computers.push_back(restorer.get());
        for (int round = 0; round < 3; ++round) {
            for (Vault* computer : computers)
                EXPECT_NO_THROW((void)computer->sync());
        }
        for (Vault* computer : computers) {
            const auto held = test::expectRecordsDescribeFiles(*computer);
            std::multiset<QByteArray> contents;
            for (const auto& [id, document] : held)
                contents.insert(document.second);
            EXPECT_TRUE(contents == std::multiset<QByteArray>(files.begin(), files.end()));
            EXPECT_EQ(computer->pendingChanges(), 0);
            EXPECT_EQ(computer->documents(), computers.front()->documents());
            if (row.editedBeforeTheSync)
                EXPECT_TRUE(byTitle(*computer).contains(QStringLiteral("umbenannt")));
        }
    }
}
