// Two computers of one account against the real server, driven by a seeded
// random walk of adds, replacements, compactions, edits from fresh and from
// old copies, removals, syncs (now and then both at once), inbox payslips
// filed on one or both computers, exports, imports of earlier exports on
// either computer and crashes, with a failing disk now and then.
// After every step each record describes its file, a change that failed
// left its computer as it was, and every export imports whole into a new
// account; at the end both computers hold every document that was
// acknowledged and not removed, alike, no removed one came back, and each
// title and note is the last one set on one of the computers, or the one
// it came with where neither set one.
#include "FailingDisk.h"
#include "VaultTestSupport.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/Sha256.h"
#include "kit/storage/FileChangedError.h"

#include "support/ServerProcess.h"
#include "support/VaultRecords.h"

#include "kit/network/RemoteItem.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <future>
#include <map>
#include <set>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

class Walk {
public:
    // imports: earlier exports are imported again now and then; steps:
    // compactions, inbox filings and syncs at once too. Walks kept from
    // before these were part of it go as they went then.
    Walk(quint32 seed, bool imports, bool steps)
        : m_random(seed)
        , m_imports(imports)
        , m_steps(steps)
    {
        const auto signIn = registerOn(m_account, m_url);
        for (Computer& computer : m_computers) {
            computer.token = signIn();
            computer.vault = m_account.open(computer.root.path(), m_url, computer.token);
        }
    }

    void run(int steps)
    {
        for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
            Computer& computer = m_computers[m_random.bounded(2)];
            const int action = int(m_random.bounded(100));
            SCOPED_TRACE("step " + std::to_string(step) + ", action " + std::to_string(action) + " on computer "
                + std::to_string(&computer - m_computers.data()));
            bool synced = false;
            // Documents come in by an import, or by a sync that moves one
            // never sent whose id was deleted elsewhere on to its next id.
            bool mayBringDocuments = action >= 63 && action < 94;
            if (m_imports && m_random.bounded(100) < 12) {
                importArchive(computer);
                mayBringDocuments = true;
            } else if (action < 16 || (!m_steps && action < 20))
                change(computer, [&] { add(computer); });
            else if (action < 20)
                change(computer, [&] { fileInboxItem(computer); });
            else if (action < 30 || (!m_steps && action < 35))
                change(computer, [&] { replace(computer); });
            else if (action < 35)
                change(computer, [&] { compact(computer); });
            else if (action < 55)
                change(computer, [&] { edit(computer); });
            else if (action < 63)
                change(computer, [&] { remove(computer); });
            else if (action < 80 || (!m_steps && action < 88))
                synced = sync(computer, m_random.bounded(4) == 0);
            else if (action < 88) {
                // The other computer may change the server right after either
                // one's pull: what each holds of it may be a step behind, and
                // only its own files are checked now.
                syncBothAtOnce();
                for (Computer& other : m_computers) {
                    if (&other != &computer) {
                        (void)expectRecordsDescribeFiles(*other.vault, FileReach::heldHere);
                        noteBrought(other, true);
                    }
                }
            } else if (action < 94)
                exportAndImport(computer);
            else
                crash(computer);
            (void)expectRecordsDescribeFiles(*computer.vault, synced ? FileReach::all : FileReach::heldHere);
            noteBrought(computer, mayBringDocuments);
        }
    }

    // With the disk working again, both computers meet on the server.
    void settle()
    {
        for (int round = 0; round < 2; ++round) {
            for (Computer& computer : m_computers) {
                ASSERT_TRUE(sync(computer, false));
                noteBrought(computer, true);
            }
        }
        std::set<QUuid> expected;
        for (const QUuid& id : m_acknowledged) {
            if (!m_removed.contains(id))
                expected.insert(id);
        }
        // A deletion stays: nothing removed comes back under its id, also
        // when the other computer edited, replaced or filed it meanwhile.
        for (const QUuid& id : m_removed) {
            for (Computer& computer : m_computers)
                EXPECT_FALSE(computer.vault->holds(id)) << "came back after its deletion: " << lowerUuid(id).toStdString();
        }
        const auto first = m_computers[0].vault->snapshot();
        const auto second = m_computers[1].vault->snapshot();
        std::set<QUuid> held;
        for (const auto& [id, entry] : first.entries) {
            held.insert(id);
            ASSERT_TRUE(second.entries.contains(id));
            EXPECT_EQ(entry.doc, second.entries.at(id).doc);
            EXPECT_EQ(entry.blobHash, second.entries.at(id).blobHash);
        }
        // Besides what was added and not removed, only what imports brought.
        for (const QUuid& id : expected)
            EXPECT_TRUE(held.contains(id)) << "lost: " << lowerUuid(id).toStdString();
        for (const QUuid& id : held) {
            EXPECT_TRUE(expected.contains(id) || m_brought.contains(id))
                << "came back: " << lowerUuid(id).toStdString();
        }
        EXPECT_EQ(second.entries.size(), first.entries.size());
        // Each edit stays unless a later one set the same field: what is left
        // is the last value set on one of the computers.
        for (const auto& [id, entry] : first.entries) {
            for (const Field field : { Field::title, Field::notes }) {
                std::set<QString> allowed;
                for (const Computer& computer : m_computers) {
                    if (const auto set = computer.lastSet.find({ id, field }); set != computer.lastSet.end())
                        allowed.insert(set->second);
                }
                const QString now = field == Field::title ? entry.doc.title : entry.doc.notes;
                if (!allowed.empty())
                    EXPECT_TRUE(allowed.contains(now))
                        << "an edit was lost in " << lowerUuid(id).toStdString() << ": " << now.toStdString();
            }
        }
        for (Computer& computer : m_computers) {
            EXPECT_EQ(computer.vault->pendingChanges(), 0);
            (void)expectRecordsDescribeFiles(*computer.vault);
        }
        exportAndImport(m_computers[0]);
    }

private:
    enum class Field { title, notes };
    struct Computer {
        QTemporaryDir root;
        QString token;
        std::unique_ptr<Vault> vault;
        // Copies of documents as an editor took them, some long ago.
        std::vector<Document> copies;
        // The last title and note each document was given here.
        std::map<std::pair<QUuid, Field>, QString> lastSet;
    };

    // An inbox payslip that the employer's server lists until one computer
    // marks it done; either computer may file it.
    struct InboxItem {
        Document document;
        QByteArray file;
    };

    // Documents new to the walk that the last step brought to the computer.
    void noteBrought(Computer& computer, bool mayBring)
    {
        for (const Document& document : computer.vault->documents()) {
            if (m_acknowledged.contains(document.id) || m_brought.contains(document.id))
                continue;
            EXPECT_TRUE(mayBring) << "neither added nor imported: " << lowerUuid(document.id).toStdString();
            m_brought.insert(document.id);
        }
    }

    // A local change, now and then with one file-system call failing: when
    // the change throws, the computer is as it was.
    template <typename Change>
    void change(Computer& computer, Change&& apply)
    {
        const Vault::LocalState before = computer.vault->snapshot();
        try {
            if (m_random.bounded(4) == 0) {
                const FailingDisk disk({ computer.root.path() }, randomFault());
                apply();
            } else {
                apply();
            }
        } catch (const FileChangedError&) {
            EXPECT_TRUE(computer.vault->snapshot() == before) << "a refused replacement changed the vault";
        } catch (const std::exception& error) {
            EXPECT_TRUE(computer.vault->snapshot() == before) << "a failed change stayed: " << error.what();
        }
    }

    FailingDisk::Fault randomFault()
    {
        static constexpr std::array<FailingDisk::Call, 4> calls { FailingDisk::Call::write, FailingDisk::Call::sync,
            FailingDisk::Call::rename, FailingDisk::Call::open };
        return { calls[m_random.bounded(int(calls.size()))], qint64(m_random.bounded(1, 4)), EIO, false, {} };
    }

    QByteArray freshContent()
    {
        // Never the same twice, so that an import skips nothing.
        QByteArray bytes = QByteArray::number(++m_made) + ':';
        const int size = int(m_random.bounded(40, 3000));
        while (bytes.size() < size)
            bytes.append(char('a' + m_random.bounded(26)));
        return bytes;
    }

    std::optional<Document> pick(Computer& computer)
    {
        const QList<Document> documents = computer.vault->documents();
        if (documents.isEmpty())
            return std::nullopt;
        return documents.at(int(m_random.bounded(int(documents.size()))));
    }

    void add(Computer& computer)
    {
        const Document stored
            = computer.vault->add(makeDocument(QStringLiteral("Dokument %1").arg(m_made + 1)), freshContent());
        m_acknowledged.insert(stored.id);
    }

    // Made from the file as read now, or from a hash read long ago.
    void replace(Computer& computer)
    {
        std::optional<Document> document = pick(computer);
        if (!document)
            return;
        QString readHash;
        if (!computer.copies.empty() && m_random.bounded(3) == 0) {
            const Document& old = computer.copies[m_random.bounded(int(computer.copies.size()))];
            document = old;
            readHash = old.contentHash.value_or(QString());
        } else {
            try {
                readHash = Sha256::hex(computer.vault->file(document->id));
            } catch (const std::exception&) {
                // Not held here and gone from the server or replaced there.
                return;
            }
        }
        computer.vault->replaceFile(document->id, freshContent(), readHash);
    }

    // A rename or a note, saved from the document as it is or from a copy
    // an editor took earlier.
    void edit(Computer& computer)
    {
        std::optional<Document> document = pick(computer);
        if (!document)
            return;
        if (m_random.bounded(2) == 0)
            computer.copies.push_back(*document);
        if (!computer.copies.empty() && m_random.bounded(2) == 0)
            document = computer.copies[m_random.bounded(int(computer.copies.size()))];
        if (m_random.bounded(2) == 0)
            document->title = QStringLiteral("umbenannt %1").arg(++m_made);
        else
            document->notes = QStringLiteral("Notiz %1").arg(++m_made);
        const auto before = computer.vault->snapshot().entries;
        computer.vault->update(*document);
        // A copy taken long ago sets each field it differs in.
        const auto held = before.find(document->id);
        if (held == before.end())
            return;
        if (held->second.doc.title != document->title)
            computer.lastSet[{ document->id, Field::title }] = document->title;
        if (held->second.doc.notes != document->notes)
            computer.lastSet[{ document->id, Field::notes }] = document->notes;
    }

    // What a compaction does: a smaller file made from the one read now.
    void compact(Computer& computer)
    {
        const std::optional<Document> document = pick(computer);
        if (!document)
            return;
        QByteArray read;
        try {
            read = computer.vault->file(document->id);
        } catch (const std::exception&) {
            return;
        }
        const QByteArray smaller = freshContent().left(std::max<qsizetype>(20, read.size() / 2));
        computer.vault->replaceFile(document->id, smaller, Sha256::hex(read));
    }

    // A new inbox payslip, or one still listed, filed as the inbox filing
    // does: unless held or deleted here, or on the server described by the
    // other computer or deleted.
    void fileInboxItem(Computer& computer)
    {
        if (m_inbox.empty() || m_random.bounded(3) == 0) {
            const Document document = makeDocument(QStringLiteral("Lohnabrechnung %1").arg(m_made + 1));
            m_inbox.push_back(InboxItem { document, freshContent() });
        }
        const InboxItem& item = m_inbox[m_random.bounded(int(m_inbox.size()))];
        const QUuid id = item.document.id;
        if (computer.vault->holds(id) || computer.vault->deleting(id))
            return;
        try {
            const RemoteItem held = computer.vault->client().item(id);
            if (held.deleted || held.meta)
                return;
        } catch (const ServerError& error) {
            if (error.errorCase() != ServerError::Case::notFound)
                return;
        }
        if (computer.vault->addFiled(item.document, item.file))
            m_acknowledged.insert(id);
    }

    void remove(Computer& computer)
    {
        const std::optional<Document> document = pick(computer);
        if (!document)
            return;
        computer.vault->remove(document->id);
        m_removed.insert(document->id);
    }

    bool sync(Computer& computer, bool failing)
    {
        try {
            if (failing) {
                const FailingDisk disk({ computer.root.path() }, randomFault());
                (void)computer.vault->sync();
            } else {
                (void)computer.vault->sync();
            }
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Both computers at once, each on a thread of its own.
    void syncBothAtOnce()
    {
        auto other = std::async(std::launch::async, [&] { return sync(m_computers[1], false); });
        (void)sync(m_computers[0], false);
        (void)other.get();
    }

    // The in-memory state is lost; the folder opens as it was left.
    void crash(Computer& computer)
    {
        computer.vault.reset();
        computer.vault = m_account.open(computer.root.path(), m_url, computer.token);
    }

    // Right after a sync, so that every file can be had: the archive imports
    // whole into a new account, each document with its file.
    void exportAndImport(Computer& computer)
    {
        if (!sync(computer, false))
            return;
        QTemporaryDir out;
        const QString archive = out.filePath(QStringLiteral("sicherung.kestrovalen"));
        qint64 exported = 0;
        try {
            exported = computer.vault->exportArchive(archive, [](qint64, qint64) { });
        } catch (const std::exception& error) {
            ADD_FAILURE() << "export failed: " << error.what();
            return;
        }
        // A file imported on one computer before the other's copy of it
        // arrived is held twice; a new account takes it once.
        std::set<QString> hashes;
        for (const Document& document : computer.vault->documents())
            hashes.insert(document.contentHash.value_or(QString()));
        const qint64 distinct = qint64(hashes.size());
        const TestAccount fresh;
        const auto imported = fresh.open(out.filePath(QStringLiteral("neu")));
        try {
            const Vault::ImportResult result = imported->importArchive(archive, m_account.recoveryKey, [](qint64, qint64) { });
            EXPECT_EQ(result, (Vault::ImportResult { distinct, exported - distinct }));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the export does not import: " << error.what();
            return;
        }
        std::multiset<QString> importedHashes;
        for (const auto& [id, held] : expectRecordsDescribeFiles(*imported))
            importedHashes.insert(Sha256::hex(held.second));
        EXPECT_EQ(importedHashes, std::multiset<QString>(hashes.begin(), hashes.end()));
        if (m_imports) {
            const QString kept = m_archives.filePath(QStringLiteral("%1.kestrovalen").arg(m_archiveFiles.size()));
            ASSERT_TRUE(QFile::copy(archive, kept));
            m_archiveFiles.push_back(kept);
        }
    }

    // An earlier export imported again: what the computer holds is skipped,
    // the rest comes in under the ids that the other computer gives it too.
    void importArchive(Computer& computer)
    {
        if (m_archiveFiles.empty())
            return;
        const QString& archive = m_archiveFiles[m_random.bounded(int(m_archiveFiles.size()))];
        try {
            (void)computer.vault->importArchive(archive, std::nullopt, [](qint64, qint64) { });
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the import failed: " << error.what();
        }
    }

    QRandomGenerator m_random;
    ServerProcess m_server;
    const QUrl m_url { m_server.baseUrl() };
    const TestAccount m_account;
    std::array<Computer, 2> m_computers;
    std::set<QUuid> m_acknowledged;
    std::set<QUuid> m_removed;
    qint64 m_made = 0;
    const bool m_imports;
    const bool m_steps;
    QTemporaryDir m_archives;
    std::vector<QString> m_archiveFiles;
    // Documents that imports brought, under their first ids or later ones.
    std::set<QUuid> m_brought;
    std::vector<InboxItem> m_inbox;
};

void walk(quint32 seed, bool imports = true, bool steps = true)
{
    SCOPED_TRACE("seed " + std::to_string(seed) + (imports ? "" : ", without imports") + (steps ? "" : ", fewer steps"));
    Walk walk(seed, imports, steps);
    walk.run(50);
    if (!::testing::Test::HasFailure())
        walk.settle();
}

} // namespace

// Seeds that once found a fault stay here as fixed cases.
TEST(TwoComputers, keepRecordsAndFilesTogetherOnFixedWalks)
{
    for (const quint32 seed : { 1u, 2u })
        walk(seed, false, false);
    // An archive imported again after its documents were removed here, and
    // one removed here before it was sent while the other computer sent its
    // own copy.
    for (const quint32 seed : { 302u, 1036u })
        walk(seed, true, false);
}

// A walk of its own on every run; a failure names its seed.
TEST(TwoComputers, keepRecordsAndFilesTogetherOnAFreshWalk)
{
    walk(QRandomGenerator::securelySeeded().generate());
}
