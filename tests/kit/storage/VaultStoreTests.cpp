#include "FailingDisk.h"
#include "VaultTestSupport.h"

#include "kit/core/DecodingError.h"
#include "kit/core/JsonCoding_p.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ServerError.h"
#include "kit/storage/FileChangedError.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"

#include "support/TestUtil.h"

#include <QDir>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Kind = Vault::Op::Kind;

namespace {

class VaultStore : public ::testing::Test {
protected:
    QString statePath() const { return m_vault->dir() + QStringLiteral("/state.kestrovalen"); }
    std::unique_ptr<Vault> reopen() const { return m_account.open(m_root.path()); }
    // The state as the file holds it, opened and parsed.
    nlohmann::json stateOnDisk() const
    {
        const auto sealed = PrivateFile::read(statePath());
        EXPECT_TRUE(sealed.has_value());
        const QByteArray plain = Envelope::open(*sealed, m_account.master.localStateKey(), QString::fromLatin1(labels::localState));
        return nlohmann::json::parse(plain.toStdString());
    }
    // Marks a document as committed at a revision, as a sync would.
    void commit(const QUuid& id, qint64 revision)
    {
        m_vault->edit([&](Vault::LocalState& state) {
            state.entries.at(id).revision = revision;
            state.entries.at(id).dirty = false;
            std::erase_if(state.outbox, [&](const Vault::Op& op) { return op.id == id; });
        });
    }
    std::vector<std::pair<Kind, QUuid>> outbox() const
    {
        std::vector<std::pair<Kind, QUuid>> ops;
        for (const auto& op : m_vault->snapshot().outbox)
            ops.emplace_back(op.kind, op.id);
        return ops;
    }

    QTemporaryDir m_root;
    TestAccount m_account;
    std::unique_ptr<Vault> m_vault = m_account.open(m_root.path());
};

} // namespace

TEST_F(VaultStore, startsEmptyAndWritesPrivateFilesOnFirstChange)
{
    EXPECT_TRUE(m_vault->documents().isEmpty());
    EXPECT_EQ(m_vault->pendingChanges(), 0);
    EXPECT_FALSE(m_vault->lastSync().has_value());
    EXPECT_FALSE(QFile::exists(statePath()));
    EXPECT_EQ(fileMode(m_vault->dir() + QStringLiteral("/blobs")), mode_t(0700));
    EXPECT_EQ(m_vault->dir(), m_root.path() + QLatin1Char('/') + lowerUuid(m_account.keys.accountID()));

    const Document stored = m_vault->add(makeDocument(QStringLiteral("Lohn März")), QByteArray("%PDF-1.7 Inhalt"));
    EXPECT_EQ(fileMode(statePath()), mode_t(0600));
    EXPECT_EQ(fileMode(m_vault->blobPath(stored.id)), mode_t(0600));
    EXPECT_EQ(stored.fileSize, 15);
    EXPECT_EQ(stored.contentHash, Sha256::hex("%PDF-1.7 Inhalt"));
    EXPECT_EQ(m_vault->file(stored.id), QByteArray("%PDF-1.7 Inhalt"));
    EXPECT_EQ(m_vault->pendingChanges(), 1);
}

TEST_F(VaultStore, reopeningGivesTheSameState)
{
    const Document a = m_vault->add(makeDocument(QStringLiteral("A")), "a");
    const Document b = m_vault->add(makeDocument(QStringLiteral("B")), "b");
    commit(b.id, 7);
    Document changed = b;
    changed.title = QStringLiteral("B geändert");
    m_vault->update(changed);
    m_vault->learn(QStringLiteral("Muster GmbH"), PayslipField::net, QStringLiteral("Auszahlung"));
    m_vault->edit([](Vault::LocalState& state) {
        state.cursor = 42;
        state.lastSync = QDateTime::fromMSecsSinceEpoch(1710000000999, Qt::UTC);
        state.entries.begin()->second.blobHash.reset();
    });
    const Vault::LocalState before = m_vault->snapshot();
    m_vault.reset();

    const auto again = reopen();
    EXPECT_EQ(again->snapshot(), before);
    EXPECT_EQ(again->snapshot().outbox.size(), 2u);
    EXPECT_EQ(again->file(a.id), QByteArray("a"));
}

TEST_F(VaultStore, stateFileJsonForm)
{
    const Document a = m_vault->add(makeDocument(QStringLiteral("A")), "a");
    commit(a.id, 3);
    m_vault->remove(a.id);
    const auto json = stateOnDisk();
    EXPECT_FALSE(json.contains("lastSync"));
    EXPECT_EQ(json["outbox"], nlohmann::json::parse(R"([{"delete":{"_0":")" + upperUuid(a.id).toStdString() + R"("}}])"));

    m_vault->add(makeDocument(QStringLiteral("B")), "b");
    m_vault->edit([](Vault::LocalState& state) { state.entries.begin()->second.blobHash.reset(); });
    const auto entry = stateOnDisk()["entries"].begin().value();
    EXPECT_FALSE(entry.contains("blobHash"));
    EXPECT_TRUE(entry.contains("doc") && entry.contains("revision") && entry.contains("dirty"));
}

TEST_F(VaultStore, unreadableStateFilesFailTheOpening)
{
    m_vault->add(makeDocument(QStringLiteral("A")), "a");
    const QByteArray good = *PrivateFile::read(statePath());

    // Sealed under another account's master key.
    const QByteArray foreign = Envelope::seal("{}", MasterKey().localStateKey(), QString::fromLatin1(labels::localState));
    PrivateFile::write(statePath(), foreign);
    EXPECT_EQ(expectThrow<CryptoError>([&] { reopen(); }).errorCase(), CryptoError::Case::authenticationFailed);

    PrivateFile::write(statePath(), QByteArray(10, '\x01'));
    EXPECT_EQ(expectThrow<CryptoError>([&] { reopen(); }).errorCase(), CryptoError::Case::unsupportedVersion);

    const auto sealedJson = [&](const char* json) {
        PrivateFile::write(statePath(), Envelope::seal(json, m_account.master.localStateKey(), QString::fromLatin1(labels::localState)));
    };
    sealedJson(R"({"entries":{},"cursor":0,"learned":{}})");
    EXPECT_EQ(expectThrow<DecodingError>([&] { reopen(); }).errorCase(), DecodingError::Case::keyNotFound);
    sealedJson(R"({"entries":{},"cursor":0,"learned":{},"outbox":[{"upload":{"_0":"6F9619FF-8B86-D011-B42D-00C04FC964FF"},"update":{"_0":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}}]})");
    EXPECT_EQ(expectThrow<DecodingError>([&] { reopen(); }).debugDescription(),
        QStringLiteral("Invalid number of keys found, expected one."));

    // None of this touched the good file's documents once it is back.
    PrivateFile::write(statePath(), good);
    EXPECT_EQ(reopen()->documents().size(), 1);
}

// The state file is opened and parsed in pieces; damage anywhere, also
// after the point where its text stops parsing, fails as a crypto error.
TEST_F(VaultStore, stateFilesOfManyPiecesOpenWholeOrNotAtAll)
{
    Document large = makeDocument(QStringLiteral("Groß"));
    large.text = QStringLiteral("Jahresübersicht \"Lohn\" {1} ").repeated(10000);
    m_vault->add(large, "a");
    for (int index = 0; index < 20; ++index)
        m_vault->add(makeDocument(QStringLiteral("Dok %1").arg(index)), "b");
    const Vault::LocalState before = m_vault->snapshot();
    const QString path = statePath();
    m_vault.reset();
    const QByteArray good = *PrivateFile::read(path);
    ASSERT_GT(good.size(), 4 << 16);
    EXPECT_EQ(reopen()->snapshot(), before);

    const auto flipped = [&](qsizetype at) {
        QByteArray bytes = good;
        bytes[at] = char(bytes[at] ^ 0x20);
        return bytes;
    };
    const struct {
        QByteArray file;
        CryptoError::Case expected;
    } rows[] = {
        { good.chopped(1), CryptoError::Case::authenticationFailed },
        { good.left(13 + (1 << 16)), CryptoError::Case::authenticationFailed },
        { good + 'x', CryptoError::Case::authenticationFailed },
        { flipped(good.size() / 2), CryptoError::Case::authenticationFailed },
        { flipped(good.size() - 1), CryptoError::Case::authenticationFailed },
        { good.left(28), CryptoError::Case::unsupportedVersion },
        { good.left(13), CryptoError::Case::unsupportedVersion },
        { QByteArray(), CryptoError::Case::unsupportedVersion },
    };
    for (const auto& row : rows) {
        PrivateFile::write(path, row.file);
        EXPECT_EQ(expectThrow<CryptoError>([&] { reopen(); }).errorCase(), row.expected) << row.file.size();
    }
    PrivateFile::write(path, good);
    EXPECT_EQ(reopen()->snapshot(), before);
}

TEST_F(VaultStore, changesKeepTheFileKeyAndMarkTheEntryDirty)
{
    const Document stored = m_vault->add(makeDocument(QStringLiteral("Vertrag")), "alt");
    commit(stored.id, 3);

    Document edited = stored;
    edited.title = QStringLiteral("Arbeitsvertrag");
    edited.fileKey = FileKey();
    m_vault->update(edited);
    auto entry = m_vault->snapshot().entries.at(stored.id);
    EXPECT_EQ(entry.doc.title, QStringLiteral("Arbeitsvertrag"));
    EXPECT_EQ(entry.doc.fileKey, stored.fileKey);
    EXPECT_GT(entry.doc.modifiedAt, stored.modifiedAt);
    EXPECT_TRUE(entry.dirty);
    EXPECT_EQ(entry.revision, 3);

    m_vault->replaceFile(stored.id, "neue Fassung", *stored.contentHash);
    entry = m_vault->snapshot().entries.at(stored.id);
    EXPECT_EQ(entry.doc.fileSize, 12);
    EXPECT_EQ(entry.doc.contentHash, Sha256::hex("neue Fassung"));
    EXPECT_EQ(entry.blobHash, Sha256::hex(*PrivateFile::read(m_vault->blobPath(stored.id))));
    EXPECT_EQ(entry.revision, 3);
    EXPECT_EQ(m_vault->file(stored.id), QByteArray("neue Fassung"));

    // Changes of an unknown id do nothing at all.
    const QByteArray fileBefore = *PrivateFile::read(statePath());
    m_vault->update(makeDocument(QStringLiteral("fremd")));
    m_vault->replaceFile(QUuid::createUuid(), "x", QString());
    EXPECT_EQ(*PrivateFile::read(statePath()), fileBefore);
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)m_vault->file(QUuid::createUuid()); }).errorCase(),
        ServerError::Case::notFound);
}

TEST_F(VaultStore, outboxRules)
{
    struct Row {
        const char* name;
        bool committed; // the document reached the server (revision 3)
        std::vector<char> changes; // a add, u update, r replaceFile, d delete
        std::vector<Kind> expected; // operations of the document afterwards
    };
    const std::vector<Row> rows {
        { "add twice is done once", false, { 'a' }, { Kind::upload } },
        { "replace while upload queued", false, { 'r' }, { Kind::upload } },
        { "update while upload queued", false, { 'u' }, { Kind::upload } },
        { "update then replace", true, { 'u', 'r' }, { Kind::replace } },
        { "replace then update", true, { 'r', 'u' }, { Kind::replace } },
        { "update twice", true, { 'u', 'u' }, { Kind::update } },
        // Its id may be derived alike on another computer, which must meet the deletion.
        { "delete never sent", false, { 'd' }, { Kind::remove } },
        { "delete committed after update", true, { 'u', 'd' }, { Kind::remove } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir root;
        auto vault = m_account.open(root.path());
        const Document other = vault->add(makeDocument(QStringLiteral("anderes")), "o");
        Document document = vault->add(makeDocument(QStringLiteral("dieses")), "d");
        if (row.committed) {
            vault->edit([&](Vault::LocalState& state) {
                state.entries.at(document.id).revision = 3;
                std::erase_if(state.outbox, [&](const Vault::Op& op) { return op.id == document.id; });
            });
        }
        for (char change : row.changes) {
            switch (change) {
            case 'a':
                vault->add(document, "d");
                break;
            case 'u':
                document.title += QLatin1Char('!');
                vault->update(document);
                break;
            case 'r':
                vault->replaceFile(document.id, "neu", *document.contentHash);
                break;
            case 'd':
                vault->remove(document.id);
                EXPECT_FALSE(QFile::exists(vault->blobPath(document.id)));
                break;
            }
        }
        std::vector<Kind> kinds;
        const auto ops = vault->snapshot().outbox;
        for (const auto& op : ops) {
            if (op.id == document.id)
                kinds.push_back(op.kind);
        }
        EXPECT_EQ(kinds, row.expected);
        // The other document's upload is untouched and stays first.
        EXPECT_EQ(ops.front(), (Vault::Op { Kind::upload, other.id, 0 }));
        EXPECT_EQ(vault->pendingChanges(), qint64(ops.size()));
    }
}

TEST_F(VaultStore, deleteOfUnknownIdStillSaves)
{
    m_vault->remove(QUuid::createUuid());
    EXPECT_TRUE(QFile::exists(statePath()));
    EXPECT_EQ(m_vault->pendingChanges(), 0);
}

TEST_F(VaultStore, documentsNewestFirstByDateOrCreation)
{
    const Document undated = makeDocument(QStringLiteral("ohne Datum"), utc(2024, 3, 2));
    const Document dated = makeDocument(QStringLiteral("1. März"), utc(2024, 3, 5), utc(2024, 3, 1));
    const Document newest = makeDocument(QStringLiteral("neu"), utc(2024, 1, 1), utc(2024, 4, 1));
    m_vault->add(dated, "1");
    m_vault->add(undated, "2");
    m_vault->add(newest, "3");
    QStringList titles;
    for (const Document& document : m_vault->documents())
        titles.append(document.title);
    EXPECT_EQ(titles, (QStringList { QStringLiteral("neu"), QStringLiteral("ohne Datum"), QStringLiteral("1. März") }));

    QStringList moved;
    for (const Document& document : m_vault->documentsToMove())
        moved.append(document.title);
    EXPECT_EQ(moved, (QStringList { QStringLiteral("neu"), QStringLiteral("ohne Datum"), QStringLiteral("1. März") }));
}

TEST_F(VaultStore, resetSyncStateKeepsLearnedLabelsAndBlobs)
{
    const Document stored = m_vault->add(makeDocument(QStringLiteral("A")), "a");
    m_vault->learn(QStringLiteral("Muster GmbH"), PayslipField::gross, QStringLiteral("Gesamtbrutto"));
    m_vault->edit([](Vault::LocalState& state) { state.cursor = 9; state.lastSync = utc(2024, 1, 1); });
    m_vault->resetSyncState();
    const auto state = reopen()->snapshot();
    EXPECT_TRUE(state.entries.empty());
    EXPECT_TRUE(state.outbox.empty());
    EXPECT_EQ(state.cursor, 0);
    EXPECT_FALSE(state.lastSync.has_value());
    EXPECT_EQ(state.learned.size(), 1u);
    EXPECT_TRUE(QFile::exists(m_vault->blobPath(stored.id)));
}

TEST_F(VaultStore, wipeLocalRemovesTheFolder)
{
    m_vault->add(makeDocument(QStringLiteral("A")), "a");
    m_vault->wipeLocal();
    EXPECT_FALSE(QDir(m_vault->dir()).exists());
}

// A replaced file is staged and moved into place after the save; a crash
// between the two steps is settled when the vault opens next.
TEST_F(VaultStore, stagedFilesAreSettledAtOpening)
{
    const Document stored = m_vault->add(makeDocument(QStringLiteral("A")), "alte Fassung");
    const QString blob = m_vault->blobPath(stored.id);
    const QByteArray oldSealed = *PrivateFile::read(blob);
    m_vault->replaceFile(stored.id, "neue Fassung", *stored.contentHash);
    m_vault.reset();

    // Crashed after the save, before the new file went into place.
    PrivateFile::move(blob, blob + QStringLiteral(".staged"));
    PrivateFile::write(blob, oldSealed);
    m_vault = reopen();
    EXPECT_EQ(m_vault->file(stored.id), QByteArray("neue Fassung"));
    EXPECT_FALSE(QFile::exists(blob + QStringLiteral(".staged")));
    m_vault.reset();

    // Crashed before the save: the staged file is not what the state names.
    PrivateFile::write(blob + QStringLiteral(".staged"), "halb geschrieben");
    m_vault = reopen();
    EXPECT_EQ(m_vault->file(stored.id), QByteArray("neue Fassung"));
    EXPECT_FALSE(QFile::exists(blob + QStringLiteral(".staged")));
}

// A staged file of a document the state names may be its only copy: a read
// error at opening fails the opening and leaves the file for the next one.
TEST_F(VaultStore, aStagedFileThatCannotBeReadFailsTheOpeningAndStays)
{
    const Document stored = m_vault->add(makeDocument(QStringLiteral("A")), "alte Fassung");
    const QString blob = m_vault->blobPath(stored.id);
    const QString staged = blob + QStringLiteral(".staged");
    const QByteArray oldSealed = *PrivateFile::read(blob);
    m_vault->replaceFile(stored.id, "neue Fassung", *stored.contentHash);
    m_vault.reset();
    // Crashed after the save, before the new file went into place.
    PrivateFile::move(blob, staged);
    PrivateFile::write(blob, oldSealed);
    for (const int error : { EIO, EMFILE, EACCES }) {
        SCOPED_TRACE(error);
        {
            const FailingDisk disk({ m_root.path() }, { FailingDisk::Call::open, 1, error, false, QStringLiteral(".staged") });
            EXPECT_EQ(expectThrow<FileError>([&] { (void)reopen(); }).systemError(), error);
        }
        EXPECT_TRUE(QFile::exists(staged));
    }
    m_vault = reopen();
    EXPECT_EQ(m_vault->file(stored.id), QByteArray("neue Fassung"));
    EXPECT_FALSE(QFile::exists(staged));
}

// What describes a file belongs to the vault: a description saved from a
// copy taken before the file was replaced, or one naming another file,
// keeps the file's own size, hash and key.
TEST_F(VaultStore, anUpdateNeverChangesWhatDescribesTheFile)
{
    const Document stored = m_vault->add(makeDocument(QStringLiteral("Scan")), QByteArray(4000, 's'));
    const QByteArray smaller(1200, 'k');
    Document copy = stored;
    m_vault->replaceFile(stored.id, smaller, *stored.contentHash);
    copy.title = QStringLiteral("Scan, umbenannt");
    Document naming = copy;
    naming.fileSize = 1;
    naming.contentHash = Sha256::hex("anderes");
    naming.fileKey = FileKey();
    for (const Document& edited : { copy, naming }) {
        m_vault->update(edited);
        const auto reopened = reopen();
        for (Vault* vault : { m_vault.get(), reopened.get() }) {
            const Document now = vault->snapshot().entries.at(stored.id).doc;
            EXPECT_EQ(now.title, copy.title);
            EXPECT_EQ(now.fileSize, smaller.size());
            EXPECT_EQ(now.contentHash, Sha256::hex(smaller));
            EXPECT_EQ(now.fileKey, stored.fileKey);
        }
        EXPECT_EQ(m_vault->file(stored.id), smaller);
    }
}

// A replacement names the file it was made from; when that is no longer the
// document's file, nothing changes and the message names the document.
TEST_F(VaultStore, aReplacementOfAFileThatChangedSinceItWasReadFails)
{
    const Document stored = m_vault->add(makeDocument(QStringLiteral("Vertrag")), "Scan");
    m_vault->replaceFile(stored.id, "unterschrieben", *stored.contentHash);
    const Vault::LocalState before = m_vault->snapshot();
    const auto error = expectThrow<FileChangedError>(
        [&] { m_vault->replaceFile(stored.id, "Scan, verkleinert", *stored.contentHash); });
    EXPECT_EQ(error.errorCase(), FileChangedError::Case::changed);
    EXPECT_TRUE(error.message().contains(QStringLiteral("„Vertrag“")));
    EXPECT_TRUE(m_vault->snapshot() == before);
    EXPECT_EQ(m_vault->file(stored.id), QByteArray("unterschrieben"));

    // Without a hash in the description, the file held here is the measure.
    m_vault->edit([&](Vault::LocalState& state) { state.entries.at(stored.id).doc.contentHash.reset(); });
    EXPECT_THROW(m_vault->replaceFile(stored.id, "x", *stored.contentHash), FileChangedError);
    m_vault->replaceFile(stored.id, "unterschrieben, verkleinert", Sha256::hex("unterschrieben"));
    EXPECT_EQ(reopen()->file(stored.id), QByteArray("unterschrieben, verkleinert"));
}

// Saving reuses the text of unchanged entries; a changed entry must never be
// written with its old text.
TEST_F(VaultStore, reusedEntryTextsFollowEveryChange)
{
    Vault::LocalState state;
    for (int index = 0; index < 3; ++index) {
        const Document document = makeDocument(QStringLiteral("Dok %1").arg(index));
        state.entries.insert_or_assign(document.id, Vault::Entry { document, index, std::nullopt, false });
    }
    Vault::LocalState::EncodedEntries encoded;
    EXPECT_EQ(state.toJson(&encoded), state.toJson());
    auto& entry = state.entries.begin()->second;
    entry.doc.fields[QStringLiteral("net")].value = FieldValue::money(1);
    entry.dirty = true;
    state.entries.erase(std::prev(state.entries.end()));
    const QUuid queued = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    state.outbox = { { Vault::Op::Kind::upload, queued }, { Vault::Op::Kind::remove, queued } };
    const QByteArray reused = state.toJson(&encoded);
    EXPECT_EQ(reused, state.toJson());
    EXPECT_EQ(encoded.size(), 2u);
    EXPECT_EQ(Vault::LocalState::fromJson(reused), state);
    EXPECT_TRUE(reused.endsWith(R"("outbox":[{"upload":{"_0":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}},)"
                                R"({"delete":{"_0":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}}]})"));
    state.withdrawn = { queued, QUuid::fromString(QStringLiteral("7F9619FF-8B86-D011-B42D-00C04FC964FF")) };
    const QByteArray withdrawn = state.toJson(&encoded);
    EXPECT_EQ(Vault::LocalState::fromJson(withdrawn), state);
    EXPECT_TRUE(withdrawn.endsWith(R"("withdrawn":["6F9619FF-8B86-D011-B42D-00C04FC964FF","7F9619FF-8B86-D011-B42D-00C04FC964FF"]})"));
}

// The state is read entry by entry, not as one tree; it must accept and
// reject exactly what the tree decoder did, with the same first fault.
TEST(VaultStateDecoding, entriesReadOneByOneDecodeAsOneTree)
{
    // One entry's JSON value, and its key, as a save writes them.
    const auto entryOf = [](const QString& title, const QUuid& id) {
        Document document = makeDocument(title);
        document.id = id;
        document.fields.insert(QStringLiteral("form"), Field { FieldValue::text(QStringLiteral("{\"x\":[1]}")), FieldSource::user, std::nullopt });
        Vault::LocalState state;
        state.entries.emplace(id, Vault::Entry { document, 3, QStringLiteral("ab"), true });
        const auto json = nlohmann::json::parse(state.toJson().toStdString());
        return json["entries"].begin().value().dump();
    };
    const QUuid idA = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    const QUuid idB = QUuid::fromString(QStringLiteral("7F9619FF-8B86-D011-B42D-00C04FC964FF"));
    const std::string keyA = "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"";
    const std::string keyB = "\"7F9619FF-8B86-D011-B42D-00C04FC964FF\"";
    const std::string lowerA = "\"6f9619ff-8b86-d011-b42d-00c04fc964ff\"";
    const std::string tricky = entryOf(QStringLiteral("a{\"}\\\"[,:"), idA);
    const std::string plainA = entryOf(QStringLiteral("A"), idA);
    const std::string plainB = entryOf(QStringLiteral("B"), idB);
    const std::string bad = R"({"doc":{},"revision":1,"dirty":false})";
    const std::string rest = R"(,"cursor":1,"learned":{},"outbox":[]})";
    const auto state = [&](const std::string& entries) { return "{\"entries\":{" + entries + "}" + rest; };

    using Titles = std::map<QUuid, QString>;
    struct Row {
        std::string json;
        std::optional<Titles> titles; // absent when it fails
        DecodingError::Case fault = DecodingError::Case::dataCorrupted;
        QString path;
    };
    const std::string valid = state(keyA + ":" + tricky + "," + keyB + ":" + plainB);
    const std::vector<Row> rows {
        { valid, Titles { { idA, QStringLiteral("a{\"}\\\"[,:") }, { idB, QStringLiteral("B") } } },
        { valid.substr(0, valid.size() / 2), std::nullopt, DecodingError::Case::dataCorrupted, QString() },
        // Syntax is checked before any entry: a fault early, bad JSON later.
        { state(keyA + ":" + bad + "," + keyB + ":" + plainB) + "]", std::nullopt, DecodingError::Case::dataCorrupted, QString() },
        // Faults in key order, not in the order of the text.
        { state(keyB + ":" + bad + "," + keyA + ":" + bad), std::nullopt, DecodingError::Case::keyNotFound,
            QStringLiteral("entries.6F9619FF-8B86-D011-B42D-00C04FC964FF.doc") },
        { state(keyA + ":[" + plainA + "]"), std::nullopt, DecodingError::Case::typeMismatch,
            QStringLiteral("entries.6F9619FF-8B86-D011-B42D-00C04FC964FF") },
        { state("\"kein-schluessel\":" + plainA), std::nullopt, DecodingError::Case::dataCorrupted, QStringLiteral("entries.kein-schluessel") },
        // A repeated key: the last wins, a fault before it is gone.
        { state(keyA + ":" + bad + "," + keyA + ":" + plainA), Titles { { idA, QStringLiteral("A") } } },
        { state(keyA + ":" + plainA + "," + keyA + ":" + bad), std::nullopt, DecodingError::Case::keyNotFound,
            QStringLiteral("entries.6F9619FF-8B86-D011-B42D-00C04FC964FF.doc") },
        // One id in two cases: the later key in sorted order wins, wherever it stands.
        { state(lowerA + ":" + plainA + "," + keyA + ":" + tricky), Titles { { idA, QStringLiteral("A") } } },
        { state(keyA + ":" + tricky + "," + lowerA + ":" + plainA), Titles { { idA, QStringLiteral("A") } } },
        // A repeated "entries" replaces the earlier one, also by null.
        { "{\"entries\":{" + keyA + ":" + plainA + "},\"entries\":{" + keyB + ":" + plainB + "}" + rest, Titles { { idB, QStringLiteral("B") } } },
        { "{\"entries\":{" + keyA + ":" + bad + "},\"entries\":{}" + rest, Titles {} },
        { "{\"entries\":{" + keyA + ":" + plainA + "},\"entries\":null" + rest, std::nullopt, DecodingError::Case::valueNotFound,
            QStringLiteral("entries") },
        // "entries" elsewhere is an unknown key like any other.
        { "{\"x\":{\"entries\":{\"y\":1}},\"entries\":{" + keyB + ":" + plainB + "}" + rest, Titles { { idB, QStringLiteral("B") } } },
        { "[{\"entries\":{}}]", std::nullopt, DecodingError::Case::typeMismatch, QString() },
        { R"({"cursor":1,"learned":{},"outbox":[]})", std::nullopt, DecodingError::Case::keyNotFound, QString() },
    };
    for (const Row& row : rows) {
        const QByteArray bytes = QByteArray::fromStdString(row.json);
        if (row.titles) {
            const Vault::LocalState decoded = Vault::LocalState::fromJson(bytes);
            std::map<QUuid, QString> titles;
            for (const auto& [id, entry] : decoded.entries)
                titles[id] = entry.doc.title;
            EXPECT_EQ(titles, *row.titles) << row.json;
            EXPECT_EQ(Vault::LocalState::fromJson(decoded.toJson()), decoded) << row.json;
            continue;
        }
        const DecodingError error = expectThrow<DecodingError>([&] { (void)Vault::LocalState::fromJson(bytes); });
        EXPECT_EQ(error.errorCase(), row.fault) << row.json;
        EXPECT_EQ(error.codingPath(), row.path) << row.json;
    }
}

// A change is never stamped earlier than a stamp seen here, one from a clock
// far ahead included: from it, stamps go on at this clock's pace, and never
// back when the clock is set back. The latest stamp is kept across openings;
// a state file without it (as an earlier version writes) takes it from the
// documents held, and the state's other keys stay as an earlier version
// reads them.
// Without a server's time the stamps follow this clock: never earlier than a
// stamp seen a little ahead of it (another computer's clock, within reach),
// but one far ahead is carried no further, and a clock set back stamps by
// its own time rather than freezing the stamps. The same holds over a state
// that an earlier version wrote, with a stamp seen a year ahead in it and a
// document stamped past the last date the stored forms read, which opens.
TEST_F(VaultStore, aChangeIsStampedByTheClockAndNeverBeforeAStampSeenWithinReach)
{
    QDateTime now = utc(2025, 6, 2, 9);
    const auto useClock = [&] { m_vault->setClock([&] { return now; }); };
    useClock();
    const QDateTime aLittleAhead = now.addSecs(30);
    (void)m_vault->add(makeDocument(QStringLiteral("von einem Rechner, der ein wenig vorgeht"), aLittleAhead), "a");
    const Document mine = m_vault->add(makeDocument(QStringLiteral("von hier")), "b");
    const auto stampAfterAnEdit = [&] {
        Document edited = m_vault->snapshot().entries.at(mine.id).doc;
        edited.notes += QLatin1Char('.');
        m_vault->update(edited);
        return m_vault->snapshot().entries.at(mine.id).doc.modifiedAt;
    };
    EXPECT_EQ(stampAfterAnEdit(), aLittleAhead.addMSecs(1));
    now = now.addSecs(60);
    EXPECT_EQ(stampAfterAnEdit(), now);

    // Made here by a clock a year ahead of the time this vault goes by: the
    // new document's stamp is that time, and so is the next change's.
    const Document ahead = m_vault->add(makeDocument(QStringLiteral("ein Jahr voraus"), now.addYears(1)), "c");
    EXPECT_EQ(ahead.modifiedAt, now.addMSecs(1));
    now = now.addSecs(60);
    EXPECT_EQ(stampAfterAnEdit(), now);
    now = now.addDays(-30);
    EXPECT_EQ(stampAfterAnEdit(), now);

    // As an earlier version wrote it: a stamp seen a year ahead, carried
    // forward from when it was seen, and one carried past the last date the
    // stored forms read.
    nlohmann::json json = stateOnDisk();
    json["stampSeen"] = now.addYears(1).toMSecsSinceEpoch();
    json["stampSeenAt"] = now.toMSecsSinceEpoch();
    json["entries"][upperUuid(mine.id).toStdString()]["doc"]["modifiedAt"] = JsonCoding::lastMilliseconds + 5000;
    PrivateFile::write(statePath(),
        Envelope::seal(QByteArray::fromStdString(json.dump()), m_account.master.localStateKey(), QString::fromLatin1(labels::localState)));
    m_vault = reopen();
    useClock();
    EXPECT_EQ(m_vault->snapshot().entries.at(mine.id).doc.modifiedAt.toMSecsSinceEpoch(), JsonCoding::lastMilliseconds);
    now = now.addSecs(1);
    EXPECT_EQ(stampAfterAnEdit(), now);
    m_vault = reopen();
    EXPECT_EQ(m_vault->snapshot().entries.at(mine.id).doc.modifiedAt, now);
}
