// Every operation that writes the vault or its neighbours, tried against a
// failing disk: it runs once to count its file-system calls, then once for
// every call of every kind, that call failing with one of the errors of a
// failing or full disk in turn. After each failure the operation has
// reported it (or stood by a success that holds), the vault reopens with a
// file for every document it names, nothing stored before is lost or
// changed, no staged or temporary file is left once it has opened, and the
// operation succeeds when tried again.
#include "AccountsTestSupport.h"
#include "FailingDisk.h"
#include "VaultTestSupport.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/Sha256.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/ArchiveReader.h"
#include "kit/storage/CompanyLink.h"
#include "kit/storage/Employers.h"
#include "kit/storage/FileError.h"
#include "kit/storage/UncachedWriter.h"

#include "support/ServerProcess.h"
#include "support/TestUtil.h"
#include "support/VaultRecords.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Call = FailingDisk::Call;

namespace {

constexpr std::array<int, 3> diskErrors { EIO, ENOSPC, EDQUOT };

QByteArray content(const QString& seed, qsizetype size)
{
    const QByteArray piece = seed.toUtf8() + ' ';
    return piece.repeated(size / piece.size() + 1).left(size);
}

using Held = HeldFiles;

// Every file below the folder, as paths relative to it.
QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    files.sort();
    return files;
}

// Which blob files a vault may hold besides those of its documents: none
// where every blob was written here, or those that a reset of its sync state
// kept to serve again once the documents are pulled back.
enum class OtherBlobs { none, cached };

// What a vault shows once it has opened again after a failure: every
// document it names has a file that opens and is the one it describes, and
// its folder holds nothing else than the state and blobs.
Held expectWhole(Vault& vault, const std::map<QByteArray, QString>& knownHashes = {},
    OtherBlobs others = OtherBlobs::none)
{
    Held held = expectRecordsDescribeFiles(vault, FileReach::all, knownHashes);
    std::set<QString> named { QStringLiteral("state.kestrovalen") };
    for (const Document& document : vault.documents())
        named.insert(QStringLiteral("blobs/") + lowerUuid(document.id));
    const QRegularExpression blob(QStringLiteral("^blobs/[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"));
    for (const QString& file : filesBelow(vault.dir())) {
        EXPECT_TRUE(named.contains(file) || (others == OtherBlobs::cached && blob.match(file).hasMatch()))
            << "left behind: " << file.toStdString();
    }
    return held;
}

Held heldBy(Vault& vault)
{
    Held held;
    for (const Document& document : vault.documents())
        held.emplace(document.id, std::pair { document, vault.file(document.id) });
    return held;
}

// What was held before is held still, unchanged.
void expectKept(const Held& before, const Held& now)
{
    for (const auto& [id, stored] : before) {
        const auto found = now.find(id);
        if (found == now.end()) {
            ADD_FAILURE() << "lost: " << stored.first.title.toStdString();
            continue;
        }
        EXPECT_EQ(found->second.first, stored.first) << stored.first.title.toStdString();
        EXPECT_EQ(found->second.second, stored.second) << stored.first.title.toStdString();
    }
}

// One case: an operation on a fresh fixture, under a failing disk.
struct Outcome {
    Call call = Call::open;
    qint64 nth = 0; // 0: no failure asked for
    bool failed = false; // the operation threw
    bool fired = false; // the disk failed a call
    QString firedPath;
    bool firedOpeningToRead = false;
    std::string error;
};

// Nothing here depends on the disk keeping what it was given, so where the
// system has a file system in memory the folders live there: a sync costs
// nothing there, and the tables make thousands.
QString scratch()
{
    const QFileInfo memory(QStringLiteral("/dev/shm"));
    const QString base = memory.isDir() && memory.isWritable() ? memory.filePath() : QDir::tempPath();
    return base + QStringLiteral("/kestrovalen-faults-XXXXXX");
}

// A success after a failure made is allowed only where nothing depended on
// the call: a removal, a move that the next opening makes again, the sync of
// a folder after such moves, or a read that is tried another way; the check
// then holds the operation to its whole outcome.
bool tolerable(const Outcome& outcome)
{
    const bool folder = (outcome.call == Call::open || outcome.call == Call::sync) && QFileInfo(outcome.firedPath).isDir();
    return outcome.call == Call::unlink || outcome.call == Call::rename || folder || outcome.firedOpeningToRead;
}

// The table's driver. make() gives a fresh fixture for each case, with
// folders() (where the disk fails), run() (the operation), check(outcome)
// (reopens, compares, then tries again) and, where it differs from
// tolerable(), tolerates(outcome).
template <typename Fixture>
void failEveryCall(const std::function<std::unique_ptr<Fixture>()>& make)
{
    std::map<Call, qint64> counts;
    {
        const auto fixture = make();
        {
            FailingDisk disk(fixture->folders());
            fixture->run();
            for (const Call call : FailingDisk::calls)
                counts[call] = disk.count(call);
        }
        fixture->check(Outcome {});
    }
    qint64 cases = 0;
    for (const Call call : FailingDisk::calls) {
        for (qint64 nth = 1; nth <= counts[call]; ++nth) {
            const int error = diskErrors[size_t(nth + int(call)) % diskErrors.size()];
            SCOPED_TRACE(std::string(FailingDisk::name(call)) + " " + std::to_string(nth) + " of "
                + std::to_string(counts[call]) + ", " + std::strerror(error));
            const auto fixture = make();
            Outcome outcome { call, nth };
            {
                FailingDisk disk(fixture->folders(), { call, nth, error, false, {} });
                try {
                    fixture->run();
                } catch (const std::exception& thrown) {
                    outcome.failed = true;
                    outcome.error = thrown.what();
                }
                outcome.fired = disk.fired();
                outcome.firedPath = disk.firedPath();
                outcome.firedOpeningToRead = disk.firedOpeningToRead();
            }
            SCOPED_TRACE("failed on " + outcome.firedPath.toStdString() + ": " + outcome.error);
            // A run may make fewer calls than the counting one (an import's
            // batches follow the clock); then nothing fails, and it succeeds.
            EXPECT_TRUE(outcome.fired || !outcome.failed) << "failed with no failure made";
            if (outcome.fired && !outcome.failed) {
                bool tolerated = false;
                if constexpr (requires { fixture->tolerates(outcome); })
                    tolerated = fixture->tolerates(outcome);
                else
                    tolerated = tolerable(outcome);
                EXPECT_TRUE(tolerated) << "failure reported as success";
            }
            fixture->check(outcome);
            ++cases;
            if (::testing::Test::HasFailure())
                return;
        }
    }
    EXPECT_GT(cases, 0);
    ::testing::Test::RecordProperty("cases", int(cases));
}

// The vault's own folder, with two documents stored before.
struct LocalVault {
    LocalVault()
    {
        for (int index = 0; index < 2; ++index)
            (void)vault->add(makeDocument(QStringLiteral("vorher %1").arg(index)),
                content(QStringLiteral("vorher %1").arg(index), 700 + index));
        before = heldBy(*vault);
        stateBefore = vault->snapshot();
    }
    QStringList folders() const { return { root }; }
    // A change that failed left the vault that met the failure as it was,
    // with nothing queued for the server, before anything opens it again.
    void expectUnchangedIfFailed(const Outcome& outcome)
    {
        if (!outcome.failed)
            return;
        EXPECT_TRUE(vault->snapshot() == stateBefore);
        expectKept(before, heldBy(*vault));
        EXPECT_EQ(heldBy(*vault).size(), before.size());
    }
    // Drops the vault that met the failure and opens the folder afresh.
    Vault& reopen()
    {
        vault.reset();
        vault = account.open(root);
        return *vault;
    }

    QTemporaryDir dir { scratch() };
    TestAccount account;
    QString root = dir.filePath(QStringLiteral("konto"));
    std::unique_ptr<Vault> vault = account.open(root);
    Held before;
    Vault::LocalState stateBefore;
};

// A document of its own, sealed into its own staged file.
struct AddDocument : LocalVault {
    void run() { (void)vault->add(added, file); }
    void check(const Outcome& outcome)
    {
        expectUnchangedIfFailed(outcome);
        const Held now = expectWhole(reopen());
        expectKept(before, now);
        EXPECT_EQ(now.size(), before.size() + (now.contains(added.id) ? 1 : 0));
        if (!outcome.failed)
            EXPECT_TRUE(now.contains(added.id));
        if (now.contains(added.id))
            EXPECT_EQ(now.at(added.id).second, file);
        // The user saves it again.
        ASSERT_NO_THROW((void)vault->add(added, file));
        const Held after = expectWhole(reopen());
        expectKept(before, after);
        ASSERT_TRUE(after.contains(added.id));
        EXPECT_EQ(after.at(added.id).second, file);
    }

    const Document added = makeDocument(QStringLiteral("neu"));
    const QByteArray file = content(QStringLiteral("neu"), 5000);
};

// A stored document's file replaced: the old or the new one, whole, with its
// description, never the one with the other's.
struct ReplaceFile : LocalVault {
    void run() { vault->replaceFile(id, file, *before.at(id).first.contentHash); }
    void check(const Outcome& outcome)
    {
        const auto expectOneOrOther = [&](const Held& now, bool replaced) {
            ASSERT_TRUE(now.contains(id));
            if (replaced || now.at(id).second == file)
                EXPECT_EQ(now.at(id).second, file);
            else
                EXPECT_EQ(now.at(id), before.at(id));
            Held others = before;
            others.erase(id);
            expectKept(others, now);
            EXPECT_EQ(now.size(), before.size());
        };
        expectUnchangedIfFailed(outcome);
        expectOneOrOther(expectWhole(reopen()), !outcome.failed);
        ASSERT_NO_THROW(vault->replaceFile(id, file, *vault->snapshot().entries.at(id).doc.contentHash));
        expectOneOrOther(expectWhole(reopen()), true);
    }

    const QUuid id = before.begin()->first;
    const QByteArray file = content(QStringLiteral("ersetzt"), 3000);
};

// A stored document's description changed: the old one or the new one.
struct UpdateDocument : LocalVault {
    UpdateDocument() { changed.title = QStringLiteral("umbenannt"); }
    void run() { vault->update(changed); }
    void check(const Outcome& outcome)
    {
        expectUnchangedIfFailed(outcome);
        const auto expectOneOrOther = [&](const Held& now, bool updated) {
            ASSERT_TRUE(now.contains(changed.id));
            const Document& held = now.at(changed.id).first;
            EXPECT_TRUE(held.title == changed.title || (!updated && held == before.at(changed.id).first));
            Held others = before;
            others.erase(changed.id);
            expectKept(others, now);
            EXPECT_EQ(now.at(changed.id).second, before.at(changed.id).second);
        };
        expectOneOrOther(expectWhole(reopen()), !outcome.failed);
        ASSERT_NO_THROW(run());
        expectOneOrOther(expectWhole(reopen()), true);
    }

    Document changed = before.begin()->second.first;
};

// A stored document removed: gone with its file, or there whole.
struct RemoveDocument : LocalVault {
    void run() { vault->remove(id); }
    void check(const Outcome& outcome)
    {
        expectUnchangedIfFailed(outcome);
        // A removal that went through despite a failure may leave the file
        // of the document behind, which nothing reads.
        const OtherBlobs others = outcome.fired && !outcome.failed ? OtherBlobs::cached : OtherBlobs::none;
        Held now = expectWhole(reopen(), {}, others);
        EXPECT_TRUE(outcome.failed || !now.contains(id));
        Held kept = before;
        if (!now.contains(id))
            kept.erase(id);
        expectKept(kept, now);
        ASSERT_NO_THROW(run());
        now = expectWhole(reopen(), {}, others);
        EXPECT_FALSE(now.contains(id));
        EXPECT_EQ(now.size(), before.size() - 1);
    }

    const QUuid id = before.begin()->first;
};

// The archive that the imports read: small documents and, when asked for,
// one written behind the cache, one of them held already by the vault that
// imports it.
struct SourceArchive {
    enum class Large { with, without };
    explicit SourceArchive(int small = 3, Large withLarge = Large::with)
    {
        const auto source = account.open(dir.filePath(QStringLiteral("quelle")));
        for (int index = 0; index < small; ++index) {
            const QString title = QStringLiteral("archiv %1").arg(index);
            files.insert(content(title, 300 + 97 * index));
            (void)source->add(makeDocument(title), content(title, 300 + 97 * index));
        }
        if (withLarge == Large::with) {
            const QByteArray large = content(QStringLiteral("gross"), qsizetype(UncachedWriter::behindFrom));
            files.insert(large);
            hashes.emplace(large, Sha256::hex(large));
            (void)source->add(makeDocument(QStringLiteral("gross")), large);
        }
        shared = content(QStringLiteral("vorher 0"), 700);
        files.insert(shared);
        (void)source->add(makeDocument(QStringLiteral("schon da")), shared);
        source->learn(QStringLiteral("Acme"), PayslipField::net, QStringLiteral("auszahlung"));
        path = dir.filePath(QStringLiteral("archiv/x.kestrovalen"));
        QDir().mkpath(QFileInfo(path).path());
        (void)source->exportArchive(path, [](qint64, qint64) { });
    }

    QTemporaryDir dir { scratch() };
    TestAccount account;
    QString path;
    std::set<QByteArray> files;
    std::map<QByteArray, QString> hashes; // of the large file, taken once
    QByteArray shared; // also held by the vault that imports
};

struct ImportArchive : LocalVault {
    // holdAt: the first run waits before that many documents until a batch
    // is due, so that the documents before go into a batch of their own.
    explicit ImportArchive(const SourceArchive& source, qint64 holdAt = 0)
        : source(source)
        , holdAt(holdAt)
    {
    }
    QStringList folders() const { return { root, QFileInfo(source.path).path() }; }
    void run()
    {
        // A batch falls due a quarter of a second after the import began,
        // later only where saving is slow.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
        result = vault->importArchive(source.path, source.account.recoveryKey, [&](qint64 done, qint64) {
            if (holdAt > 0 && done == holdAt)
                std::this_thread::sleep_until(due);
        });
        holdAt = 0;
    }
    // The documents it holds besides those of before: each a file of the
    // archive, none twice, the shared one not at all.
    void expectImported(const Held& now, bool complete)
    {
        expectKept(before, now);
        std::set<QByteArray> imported;
        for (const auto& [id, held] : now) {
            if (before.contains(id))
                continue;
            EXPECT_TRUE(source.files.contains(held.second)) << held.first.title.toStdString();
            EXPECT_TRUE(imported.insert(held.second).second) << "twice: " << held.first.title.toStdString();
        }
        EXPECT_FALSE(imported.contains(source.shared));
        if (complete)
            EXPECT_EQ(imported.size(), source.files.size() - 1);
    }
    void check(const Outcome& outcome)
    {
        expectImported(expectWhole(reopen(), source.hashes), !outcome.failed);
        if (!outcome.failed)
            EXPECT_EQ(result, (Vault::ImportResult { qint64(source.files.size()) - 1, 1 }));
        ASSERT_NO_THROW(run());
        expectImported(expectWhole(reopen(), source.hashes), true);
        EXPECT_EQ(vault->learned(QStringLiteral("Acme")).at(PayslipField::net),
            QStringList { QStringLiteral("auszahlung") });
    }

    const SourceArchive& source;
    qint64 holdAt;
    Vault::ImportResult result;
};

// The archive the export writes replaces an older one only whole.
struct ExportArchive : LocalVault {
    ExportArchive()
    {
        QDir().mkpath(out);
        QFile old(destination);
        EXPECT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(oldArchive);
    }
    QStringList folders() const { return { root, out }; }
    void run() { (void)vault->exportArchive(destination, [](qint64, qint64) { }); }
    // A blob that does not open is read again; everything the archive's
    // file goes through must hold.
    static bool tolerates(const Outcome& outcome) { return outcome.firedOpeningToRead; }
    // The destination holds the older file or a whole archive of the vault.
    void expectDestination(bool exported)
    {
        EXPECT_EQ(filesBelow(out), QStringList { QFileInfo(destination).fileName() });
        QFile file(destination);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        if (!exported && file.readAll() == oldArchive)
            return;
        Held read;
        ArchiveReader reader(destination, account.keys);
        while (auto item = reader.next()) {
            if (const auto* document = std::get_if<ArchiveReader::DocumentItem>(&*item))
                read.emplace(document->document.id, std::pair { document->document, document->file });
        }
        EXPECT_EQ(read, before);
    }
    void check(const Outcome& outcome)
    {
        expectKept(before, expectWhole(reopen()));
        expectDestination(!outcome.failed);
        ASSERT_NO_THROW(run());
        expectDestination(true);
    }

    QString out = dir.filePath(QStringLiteral("ausgabe"));
    QString destination = out + QStringLiteral("/sicherung.kestrovalen");
    const QByteArray oldArchive = "ein älteres Archiv";
};

// The employer links in the application's settings file.
struct SaveLinks : LocalVault {
    SaveLinks()
    {
        Employers::save(oldLinks, *vault);
    }
    QStringList folders() const { return { QFileInfo(Employers::settings()->fileName()).path() }; }
    void run() { Employers::save(newLinks, *vault); }
    // The lock that the settings take while they write holds nothing, and
    // QSettings does not report a failed sync of its new file; the file's
    // content is checked all the same.
    static bool tolerates(const Outcome& outcome)
    {
        return tolerable(outcome) || outcome.firedPath.endsWith(QStringLiteral(".lock")) || outcome.call == Call::sync;
    }
    // The links as the file holds them, read past the settings' cache, which
    // keeps a failed write's values in memory for its next try.
    std::vector<CompanyLink> stored() const
    {
        const QString copy = dir.filePath(QStringLiteral("gelesen.conf"));
        QFile::remove(copy);
        EXPECT_TRUE(QFile::copy(Employers::settings()->fileName(), copy));
        const QSettings read(copy, QSettings::IniFormat);
        const QString key = QStringLiteral("kestrovalen.companies.") + lowerUuid(vault->record().accountID);
        return CompanyLink::decode(read.value(key).toByteArray()).value_or(std::vector<CompanyLink> {});
    }
    void check(const Outcome& outcome)
    {
        const QString folder = folders().front();
        // A lock left by a failed removal belongs to this process; the next
        // start finds its owner gone and takes it over.
        if (QFileInfo(outcome.firedPath).fileName().endsWith(QStringLiteral(".lock")))
            QFile::remove(outcome.firedPath);
        const std::vector<CompanyLink> now = stored();
        EXPECT_TRUE(now == newLinks || (outcome.failed && now == oldLinks));
        EXPECT_EQ(filesBelow(folder), QStringList { QFileInfo(Employers::settings()->fileName()).fileName() });
        ASSERT_NO_THROW(run());
        EXPECT_EQ(stored(), newLinks);
    }

    static CompanyLink link(const QString& name)
    {
        return CompanyLink { QUuid::createUuid().toString(QUuid::WithoutBraces), name,
            *Url::parse(QStringLiteral("https://lohn.example")), std::nullopt };
    }
    const std::vector<CompanyLink> oldLinks { link(QStringLiteral("Alt GmbH")) };
    const std::vector<CompanyLink> newLinks { link(QStringLiteral("Neu AG")), oldLinks.front() };
};

// A server for the operations that sync, where every case registers an
// account of its own.
QStringList generousServer()
{
    return { QStringLiteral("--challenge-limit"), QStringLiteral("100000"), QStringLiteral("--registration-limit"),
        QStringLiteral("100000") };
}

// A second computer of the account adds a document, replaces the file of
// another and renames a third; this one pulls the changes and fetches the
// new and the changed file.
struct SyncDownload {
    explicit SyncDownload(const QUrl& server)
        : server(server)
    {
        const auto signIn = registerOn(account, server);
        auto other = account.open(dir.filePath(QStringLiteral("anderer")), server, signIn());
        renamed = other->add(makeDocument(QStringLiteral("umbenannt")), content(QStringLiteral("a"), 800));
        replaced = other->add(makeDocument(QStringLiteral("ersetzt")), content(QStringLiteral("alt"), 900));
        (void)other->sync();
        token = signIn();
        vault = account.open(root, server, token);
        (void)vault->sync();
        before = heldBy(*vault);
        added = other->add(makeDocument(QStringLiteral("neu")), content(QStringLiteral("neu"), 1000));
        other->replaceFile(replaced.id, content(QStringLiteral("neu ersetzt"), 1100), *replaced.contentHash);
        Document changed = renamed;
        changed.title = QStringLiteral("umbenannt, neu");
        other->update(changed);
        (void)other->sync();
        after = heldBy(*other);
    }
    QStringList folders() const { return { root }; }
    void run()
    {
        (void)vault->sync();
        (void)vault->file(added.id);
        (void)vault->file(replaced.id);
    }
    Vault& reopen()
    {
        vault.reset();
        vault = account.open(root, server, token);
        return *vault;
    }
    // Each document as it was before or as the other computer made it.
    void expectBeforeOrAfter(const Held& now, bool synced)
    {
        for (const auto& [id, held] : now) {
            const bool isAfter = after.contains(id) && after.at(id).second == held.second
                && after.at(id).first.title == held.first.title;
            const bool isBefore = before.contains(id) && before.at(id) == held;
            EXPECT_TRUE(isAfter || (!synced && isBefore)) << held.first.title.toStdString();
        }
        EXPECT_TRUE(now.size() == after.size() || (!synced && now.size() == before.size()));
    }
    void check(const Outcome& outcome)
    {
        expectBeforeOrAfter(expectWhole(reopen()), !outcome.failed);
        ASSERT_NO_THROW(run());
        expectBeforeOrAfter(expectWhole(reopen()), true);
    }

    QUrl server;
    QTemporaryDir dir { scratch() };
    TestAccount account;
    QString root = dir.filePath(QStringLiteral("dieser"));
    QString token;
    std::unique_ptr<Vault> vault;
    Document renamed;
    Document replaced;
    Document added;
    Held before;
    Held after;
};

// The account moves to another server: the account file, the keychain and
// the vault's folder change over, never to a state that opens without the
// documents.
struct ServerMove {
    ServerMove(const QUrl& from, const QUrl& to)
        : target(ServerChoice { to, false })
    {
        previousHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        vault = Accounts::create(ServerChoice { from, false }, std::nullopt, device(), std::nullopt).vault;
        (void)vault->add(makeDocument(QStringLiteral("dokument")), content(QStringLiteral("dokument"), 600));
        (void)vault->sync();
        before = heldBy(*vault);
        // The move begins with a sync of the vault whose failure it passes
        // over; the calls of such a sync come first.
        const FailingDisk disk(folders());
        (void)vault->sync();
        for (const Call call : FailingDisk::calls)
            firstSync[call] = disk.count(call);
    }
    bool tolerates(const Outcome& outcome) const
    {
        return tolerable(outcome) || outcome.nth <= firstSync.at(outcome.call);
    }
    ~ServerMove()
    {
        moved.reset();
        vault.reset();
        qputenv("XDG_DATA_HOME", previousHome);
    }
    static QString device() { return QStringLiteral("Testrechner"); }
    QStringList folders() const { return { home.filePath(QStringLiteral("Kestrovalen")) }; }
    void run() { moved = Accounts::move(*vault, target, std::nullopt, false, device(), {}).vault; }
    // The account as the next start finds it, synchronised with its server.
    std::shared_ptr<Vault> restored()
    {
        moved.reset();
        vault.reset();
        EXPECT_TRUE(Accounts::savedRecord().has_value());
        std::shared_ptr<Vault> account;
        EXPECT_NO_THROW(account = Accounts::restore());
        return account;
    }
    void check(const Outcome& outcome)
    {
        std::shared_ptr<Vault> account = restored();
        ASSERT_TRUE(account);
        const bool onTarget = account->record().server.url == target.url;
        EXPECT_TRUE(onTarget || outcome.failed);
        // Whatever it names is whole; a reset state fills again from the server.
        (void)expectWhole(*account, {}, OtherBlobs::cached);
        if (onTarget) {
            ASSERT_NO_THROW((void)account->sync());
        } else {
            vault = std::move(account);
            ASSERT_NO_THROW(run());
        }
        account.reset();
        account = restored();
        ASSERT_TRUE(account);
        EXPECT_EQ(account->record().server.url, target.url);
        expectKept(before, expectWhole(*account, {}, OtherBlobs::cached));
    }

    QTemporaryDir home { scratch() };
    QByteArray previousHome;
    ServerChoice target;
    std::shared_ptr<Vault> vault;
    std::shared_ptr<Vault> moved;
    Held before;
    std::map<Call, qint64> firstSync;
};

// Signing in again replaces the account file whole.
struct AccountFile {
    explicit AccountFile(const QUrl& server)
        : server(ServerChoice { server, false })
    {
        previousHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        (void)registerOn(account, server);
        vault = Accounts::signIn(this->server, account.recoveryKey, ServerMove::device(), std::nullopt);
        (void)vault->add(makeDocument(QStringLiteral("dokument")), content(QStringLiteral("dokument"), 500));
        first = *Accounts::savedRecord();
        before = heldBy(*vault);
    }
    ~AccountFile()
    {
        vault.reset();
        qputenv("XDG_DATA_HOME", previousHome);
    }
    QStringList folders() const { return { home.filePath(QStringLiteral("Kestrovalen")) }; }
    void run()
    {
        vault.reset();
        vault = Accounts::signIn(server, account.recoveryKey, ServerMove::device(), std::nullopt);
    }
    void check(const Outcome& outcome)
    {
        vault.reset();
        const auto record = Accounts::savedRecord();
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(outcome.failed || record->createdAt > first.createdAt);
        EXPECT_EQ(record->accountID, first.accountID);
        std::shared_ptr<Vault> restored;
        ASSERT_NO_THROW(restored = Accounts::restore());
        ASSERT_TRUE(restored);
        expectKept(before, expectWhole(*restored));
        EXPECT_EQ(filesBelow(folders().front()).filter(QRegularExpression(QStringLiteral("\\.tmp-"))), QStringList {});
        restored.reset();
        ASSERT_NO_THROW(run());
        EXPECT_GT(Accounts::savedRecord()->createdAt, first.createdAt);
    }

    QTemporaryDir home { scratch() };
    QByteArray previousHome;
    ServerChoice server;
    TestAccount account;
    std::shared_ptr<Vault> vault;
    AccountRecord first;
    Held before;
};

} // namespace

TEST(AFailingDisk, losesNothingOfANewDocument)
{
    failEveryCall<AddDocument>([] { return std::make_unique<AddDocument>(); });
}

TEST(AFailingDisk, losesNothingOfAReplacedFile)
{
    failEveryCall<ReplaceFile>([] { return std::make_unique<ReplaceFile>(); });
}

TEST(AFailingDisk, changesNothingOfADescriptionItFailedToStore)
{
    failEveryCall<UpdateDocument>([] { return std::make_unique<UpdateDocument>(); });
}

TEST(AFailingDisk, keepsADocumentItFailedToRemove)
{
    failEveryCall<RemoveDocument>([] { return std::make_unique<RemoveDocument>(); });
}

TEST(AFailingDisk, losesNothingOfAnImport)
{
    const SourceArchive source;
    failEveryCall<ImportArchive>([&] { return std::make_unique<ImportArchive>(source); });
}

// Sixteen staged files are synced together; a batch of those goes into the
// state while the reading goes on, the rest with the last one.
TEST(AFailingDisk, losesNothingOfAnImportInBatches)
{
    const SourceArchive source(19, SourceArchive::Large::without);
    failEveryCall<ImportArchive>([&] { return std::make_unique<ImportArchive>(source, 17); });
}

TEST(AFailingDisk, losesNothingOfAnExport)
{
    failEveryCall<ExportArchive>([] { return std::make_unique<ExportArchive>(); });
}

TEST(AFailingDisk, losesNothingOfTheEmployerLinks)
{
    failEveryCall<SaveLinks>([] { return std::make_unique<SaveLinks>(); });
}

TEST(AFailingDisk, losesNothingOfASyncDownload)
{
    const ServerProcess server(generousServer());
    failEveryCall<SyncDownload>([&] { return std::make_unique<SyncDownload>(QUrl(server.baseUrl())); });
}

TEST(AFailingDisk, losesNothingOfAServerMove)
{
    const ServerProcess from(generousServer());
    const ServerProcess to(generousServer());
    failEveryCall<ServerMove>([&] { return std::make_unique<ServerMove>(QUrl(from.baseUrl()), QUrl(to.baseUrl())); });
}

TEST(AFailingDisk, losesNothingOfTheAccountFile)
{
    const ServerProcess server(generousServer());
    failEveryCall<AccountFile>([&] { return std::make_unique<AccountFile>(QUrl(server.baseUrl())); });
}

// A staged file's sync that fails while its stager still holds the document
// reaches a batch saved midway, before the document does: the document must
// stay out of the state all the same, also out of the last batch.
TEST(AFailingDisk, keepsADocumentWhoseFileFailedToSyncOutOfTheImport)
{
    QTemporaryDir dir { scratch() };
    const TestAccount account;
    const auto source = account.open(dir.filePath(QStringLiteral("quelle")));
    for (int index = 0; index < 24; ++index)
        (void)source->add(makeDocument(QStringLiteral("d%1").arg(index)), content(QStringLiteral("d%1").arg(index), 200));
    const QString archive = dir.filePath(QStringLiteral("x.kestrovalen"));
    (void)source->exportArchive(archive, [](qint64, qint64) { });

    const QString root = dir.filePath(QStringLiteral("ziel"));
    auto target = account.open(root);
    {
        // Every file the import writes fails to reach the disk. The import
        // waits at the seventeenth document until a batch is due: the first
        // sixteen are synced by then, the last of them still held by its
        // stager.
        const FailingDisk disk({ root }, { Call::sync, 1, EIO, true, QStringLiteral(".import") });
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        const auto error = expectThrow<FileError>([&] {
            (void)target->importArchive(archive, std::nullopt, [&](qint64 done, qint64) {
                if (done == 16)
                    std::this_thread::sleep_until(due);
            });
        });
        EXPECT_EQ(error.systemError(), EIO);
    }
    target.reset();
    target = account.open(root);
    EXPECT_EQ(expectWhole(*target).size(), 0u);
    EXPECT_EQ(target->pendingChanges(), 0);
    EXPECT_EQ(target->importArchive(archive, std::nullopt, [](qint64, qint64) { }), (Vault::ImportResult { 24, 0 }));
    EXPECT_EQ(expectWhole(*target).size(), 24u);
}
