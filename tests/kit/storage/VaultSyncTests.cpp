#include "VaultTestSupport.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/Household.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/storage/AccountMovedError.h"
#include "kit/storage/FileChangedError.h"
#include "kit/storage/PrivateFile.h"

#include "support/ForwardingProxy.h"
#include "support/ServerProcess.h"
#include "support/TestUtil.h"
#include "support/VaultRecords.h"

#include <QScopeGuard>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Kind = Vault::Op::Kind;

namespace {

// Two computers of one account against the real server; the first one talks
// through a proxy so that tests can act while its requests are on their way.
class VaultSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto signIn = registerOn(m_account, m_serverUrl);
        m_first = m_account.open(m_firstRoot.path(), m_proxy.url(), signIn());
        m_second = m_account.open(m_secondRoot.path(), m_serverUrl, signIn());
    }

    static QString title(Vault& vault, const QUuid& id)
    {
        const auto state = vault.snapshot();
        const auto found = state.entries.find(id);
        return found == state.entries.end() ? QString() : found->second.doc.title;
    }
    static std::vector<Kind> opsOf(Vault& vault, const QUuid& id)
    {
        std::vector<Kind> kinds;
        for (const auto& op : vault.snapshot().outbox) {
            if (op.id == id)
                kinds.push_back(op.kind);
        }
        return kinds;
    }
    // Runs once, on the first request of the method whose path matches.
    void onceBefore(const std::string& method, const std::function<bool(const std::string&)>& path,
        std::function<void()> action)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_proxy.setBeforeForward([=](ForwardingProxy::Exchange& exchange) {
            if (exchange.method == method && path(exchange.path) && !done->exchange(true))
                action();
        });
    }
    static Document retitled(Document document, const QString& title)
    {
        document.title = title;
        return document;
    }
    static bool isMeta(const std::string& path) { return path.starts_with("/api/v1/items/") && !path.ends_with("/blob"); }
    static bool isBlob(const std::string& path) { return path.ends_with("/blob"); }

    ServerProcess m_server;
    QUrl m_serverUrl { m_server.baseUrl() };
    ForwardingProxy m_proxy { m_server.port() };
    TestAccount m_account;
    QTemporaryDir m_firstRoot;
    QTemporaryDir m_secondRoot;
    std::unique_ptr<Vault> m_first;
    std::unique_ptr<Vault> m_second;
};

} // namespace

TEST_F(VaultSync, twoComputersConverge)
{
    EXPECT_EQ(m_first->sync(), (Vault::SyncResult { 0, 0 }));
    EXPECT_TRUE(m_first->lastSync().has_value());

    const Document a = m_first->add(makeDocument(QStringLiteral("A")), "Datei A");
    const Document b = m_first->add(makeDocument(QStringLiteral("B")), "Datei B");
    const Document c = m_first->add(makeDocument(QStringLiteral("C")), "Datei C");
    const auto pushed = m_first->sync();
    EXPECT_EQ(pushed.pushed, 3);
    EXPECT_EQ(pushed.pulled, 3); // its own revisions, by the pull after the push
    EXPECT_EQ(m_first->pendingChanges(), 0);
    for (const auto& [id, entry] : m_first->snapshot().entries) {
        EXPECT_FALSE(entry.dirty);
        EXPECT_GT(entry.revision, 0);
    }

    EXPECT_EQ(m_second->sync(), (Vault::SyncResult { 3, 0 }));
    EXPECT_EQ(m_second->documents().size(), 3);
    EXPECT_EQ(m_second->file(b.id), QByteArray("Datei B"));
    EXPECT_TRUE(QFile::exists(m_second->blobPath(b.id)));

    m_first->update(retitled(a, QStringLiteral("A geändert")));
    m_first->replaceFile(b.id, "Datei B, zweite Fassung", *b.contentHash);
    m_first->remove(c.id);
    EXPECT_EQ(m_first->sync().pushed, 3);

    m_second->sync();
    EXPECT_EQ(title(*m_second, a.id), QStringLiteral("A geändert"));
    // The cached blob of B was dropped for the new one.
    EXPECT_EQ(m_second->file(b.id), QByteArray("Datei B, zweite Fassung"));
    EXPECT_EQ(m_second->documents().size(), 2);
    EXPECT_FALSE(QFile::exists(m_second->blobPath(c.id)));
    EXPECT_EQ(m_second->snapshot().entries, m_first->snapshot().entries);
}

// Both computers change one document: a field changed on one side only
// keeps that change, and where both changed the same field, the later change
// wins on both, whichever computer syncs first and also when the commit
// meets the other's change as a conflict.
TEST_F(VaultSync, eachChangeOfADescriptionStaysAndTheLaterOfTwoWins)
{
    const Document doc = m_first->add(makeDocument(QStringLiteral("Ausgangslage")), "x");
    m_first->sync();
    m_second->sync();
    const auto current = [&](Vault& vault) { return vault.snapshot().entries.at(doc.id).doc; };

    // The second computer edits while the first one's edit is on its way,
    // between its pull and its push: its commit meets a conflict, pulls,
    // and sends the two merged against the new revision.
    Document mine = current(*m_first);
    mine.title = QStringLiteral("vom ersten");
    mine.issuer = QStringLiteral("Stadtwerke");
    m_first->update(mine);
    onceBefore("PUT", isMeta, [&] {
        afterTheClockMoves();
        Document theirs = current(*m_second);
        theirs.title = QStringLiteral("vom zweiten");
        theirs.notes = QStringLiteral("Notiz vom zweiten");
        m_second->update(theirs);
        m_second->sync();
    });
    EXPECT_EQ(m_first->sync().pushed, 1);
    m_second->sync();
    for (Vault* vault : { m_first.get(), m_second.get() }) {
        const Document now = current(*vault);
        EXPECT_EQ(now.title, QStringLiteral("vom zweiten"));
        EXPECT_EQ(now.issuer, QStringLiteral("Stadtwerke"));
        EXPECT_EQ(now.notes, QStringLiteral("Notiz vom zweiten"));
    }

    // The later edit is the one sent last or first.
    for (const bool laterSyncsFirst : { false, true }) {
        SCOPED_TRACE(laterSyncsFirst ? "the later edit syncs first" : "the later edit syncs last");
        Vault& earlier = laterSyncsFirst ? *m_first : *m_second;
        Vault& later = laterSyncsFirst ? *m_second : *m_first;
        Document early = current(earlier);
        early.title = QStringLiteral("früher, %1").arg(laterSyncsFirst);
        early.tags = QStringList { QStringLiteral("Strom") };
        earlier.update(early);
        afterTheClockMoves();
        Document late = current(later);
        late.title = QStringLiteral("später, %1").arg(laterSyncsFirst);
        late.notes = QStringLiteral("spät, %1").arg(laterSyncsFirst);
        later.update(late);
        (laterSyncsFirst ? later : earlier).sync();
        (laterSyncsFirst ? earlier : later).sync();
        (laterSyncsFirst ? later : earlier).sync();
        for (Vault* vault : { m_first.get(), m_second.get() }) {
            const Document now = current(*vault);
            EXPECT_EQ(now.title, late.title);
            EXPECT_EQ(now.notes, late.notes);
            EXPECT_EQ(now.tags, early.tags);
            EXPECT_EQ(vault->pendingChanges(), 0);
        }
        EXPECT_EQ(m_first->snapshot().entries, m_second->snapshot().entries);
    }
}

// Another computer's change met as a conflict: the operation goes again over
// the fresh state, after a pause that grows, until it goes through; only
// when the other computer gets in first every time does the sync end with the
// conflict, a few attempts on, keeping the operation.
TEST_F(VaultSync, aConflictIsSentAgainUntilItGoesThroughWithinBounds)
{
    for (const int disturbed : { 3, 1000 }) {
        SCOPED_TRACE(std::to_string(disturbed) + " disturbances");
        const Document doc = m_first->add(makeDocument(QStringLiteral("Ausgangslage")), "x");
        m_first->sync();
        m_second->sync();
        std::vector<qint64> pauses;
        m_first->setPause([&](std::chrono::milliseconds pause) { pauses.push_back(pause.count()); });
        int bumps = 0;
        m_proxy.setBeforeForward([&](ForwardingProxy::Exchange& exchange) {
            if (exchange.method == "PUT" && isMeta(exchange.path) && bumps < disturbed) {
                Document theirs = m_second->snapshot().entries.at(doc.id).doc;
                theirs.notes = QStringLiteral("Störung %1").arg(++bumps);
                m_second->update(theirs);
                m_second->sync();
            }
        });
        m_first->update(retitled(doc, QStringLiteral("meins")));
        const auto lastSync = m_first->lastSync();
        if (disturbed < 1000) {
            EXPECT_EQ(m_first->sync().pushed, 1);
            EXPECT_EQ(bumps, disturbed);
            m_second->sync();
            for (Vault* vault : { m_first.get(), m_second.get() }) {
                EXPECT_EQ(title(*vault, doc.id), QStringLiteral("meins"));
                EXPECT_EQ(vault->snapshot().entries.at(doc.id).doc.notes, QStringLiteral("Störung 3"));
                EXPECT_EQ(vault->pendingChanges(), 0);
            }
        } else {
            const auto error = expectThrow<ServerError>([&] { m_first->sync(); });
            EXPECT_EQ(error.errorCase(), ServerError::Case::conflict);
            EXPECT_EQ(opsOf(*m_first, doc.id), std::vector<Kind> { Kind::update });
            EXPECT_EQ(m_first->lastSync(), lastSync);
        }
        // One pause before each attempt after the first, each longer.
        EXPECT_EQ(qint64(pauses.size()), disturbed < 1000 ? disturbed : bumps - 1);
        for (size_t index = 1; index < pauses.size(); ++index)
            EXPECT_LT(pauses[index - 1], pauses[index]);
        EXPECT_LE(pauses.size(), 10u);
        m_proxy.setBeforeForward({});
        m_first->sync();
    }
}

// An edit of a document that the server has never held (the folder was the
// account's on another server, or the server lost the item) goes to it as a
// new document, file and description, rather than as a conflict for ever;
// where the server holds it, changed on the other computer meanwhile, the
// edit is merged with that change as ever.
TEST_F(VaultSync, anEditOfADocumentTheServerNeverHeldIsSentAsNew)
{
    const Document doc = m_first->add(makeDocument(QStringLiteral("überall")), "Datei");
    m_first->sync();
    m_second->sync();
    m_second->update(retitled(m_second->snapshot().entries.at(doc.id).doc, QStringLiteral("dort")));
    m_second->sync();
    Document mine = m_first->snapshot().entries.at(doc.id).doc;
    mine.notes = QStringLiteral("hier");
    m_first->update(mine);
    EXPECT_NO_THROW(m_first->sync());
    EXPECT_EQ(title(*m_first, doc.id), QStringLiteral("dort"));
    EXPECT_EQ(m_first->snapshot().entries.at(doc.id).doc.notes, QStringLiteral("hier"));

    ServerProcess other;
    const auto signIn = registerOn(m_account, other.baseUrl());
    m_first.reset();
    const auto elsewhere = m_account.open(m_firstRoot.path(), other.baseUrl(), signIn());
    elsewhere->update(retitled(elsewhere->snapshot().entries.at(doc.id).doc, QStringLiteral("woanders")));
    EXPECT_NO_THROW(elsewhere->sync());
    EXPECT_EQ(elsewhere->pendingChanges(), 0);
    QTemporaryDir freshRoot;
    const auto fresh = m_account.open(freshRoot.path(), other.baseUrl(), signIn());
    (void)fresh->sync();
    EXPECT_EQ(title(*fresh, doc.id), QStringLiteral("woanders"));
    EXPECT_EQ(fresh->snapshot().entries.at(doc.id).doc.notes, QStringLiteral("hier"));
    EXPECT_EQ(fresh->file(doc.id), QByteArray("Datei"));
}

// Settled operations are saved in batches; a push that fails part-way still
// saves what it settled before the failure.
TEST_F(VaultSync, whatWasSentBeforeAFailureIsSaved)
{
    const Document sent = m_first->add(makeDocument(QStringLiteral("gesendet"), utc(2024, 5, 1)), "x");
    const Document failing = m_first->add(makeDocument(QStringLiteral("scheitert"), utc(2024, 4, 1)), "y");
    const std::string failingBlob = "/api/v1/items/" + lowerUuid(failing.id).toStdString() + "/blob";
    m_proxy.setBeforeForward([&](ForwardingProxy::Exchange& exchange) {
        if (exchange.method == "PUT" && exchange.path == failingBlob)
            exchange.status = 500;
    });
    EXPECT_THROW(m_first->sync(), ServerError);

    const auto saved = m_account.open(m_firstRoot.path())->snapshot();
    ASSERT_EQ(saved.outbox.size(), 1u);
    EXPECT_EQ(saved.outbox.front(), (Vault::Op { Kind::upload, failing.id, 0 }));
    EXPECT_GT(saved.entries.at(sent.id).revision, 0);
    EXPECT_FALSE(saved.entries.at(sent.id).dirty);
}

TEST_F(VaultSync, deleteOfItemGoneOnServerIsSettled)
{
    const Document doc = m_first->add(makeDocument(QStringLiteral("doppelt gelöscht")), "x");
    m_first->sync();
    m_second->sync();
    m_second->remove(doc.id);
    m_second->sync();
    // The first computer deletes too before it has heard of the delete; a
    // cursor past everything keeps the pull from settling it first.
    m_first->remove(doc.id);
    m_first->edit([&](Vault::LocalState& state) { state.cursor = qint64(1) << 40; });
    const auto result = m_first->sync();
    EXPECT_EQ(result.pushed, 1);
    EXPECT_EQ(m_first->pendingChanges(), 0);
}

TEST_F(VaultSync, secondSyncWhileOneRunsReturnsAtOnce)
{
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    onceBefore("GET", [](const std::string& path) { return path == "/api/v1/items"; }, [&] {
        entered.set_value();
        released.wait();
    });
    auto running = std::async(std::launch::async, [&] { return m_first->sync(); });
    entered.get_future().wait();
    // The vault stays usable while the sync waits on the server.
    const Document doc = m_first->add(makeDocument(QStringLiteral("währenddessen")), "x");
    EXPECT_EQ(m_first->sync(), (Vault::SyncResult { 0, 0 }));
    release.set_value();
    EXPECT_EQ(running.get().pushed, 1);
    EXPECT_EQ(m_first->pendingChanges(), 0);
    EXPECT_FALSE(m_first->snapshot().entries.at(doc.id).dirty);
}

TEST_F(VaultSync, documentDeletedWhileItsUploadIsOnItsWayStaysDeleted)
{
    const Document doc = m_first->add(makeDocument(QStringLiteral("kurzlebig")), "x");
    onceBefore("PUT", isMeta, [&] { m_first->remove(doc.id); });
    m_first->sync();
    EXPECT_EQ(m_first->pendingChanges(), 0);

    m_second->sync();
    EXPECT_TRUE(m_second->documents().isEmpty());
    m_first->sync();
    EXPECT_TRUE(m_first->documents().isEmpty());
}

// A conflict makes the push pull in between: a document deleted here while
// its upload was on its way, its deletion not yet sent, must not come back
// from that pull.
TEST_F(VaultSync, pullInTheMiddleOfAPushDoesNotBringBackADeletedDocument)
{
    const Document edited = m_first->add(makeDocument(QStringLiteral("bearbeitet")), "x");
    m_first->sync();
    m_second->sync();

    const Document deleted = m_first->add(makeDocument(QStringLiteral("gelöscht")), "y");
    m_first->update(retitled(edited, QStringLiteral("vom ersten")));
    auto metaPuts = std::make_shared<std::atomic<int>>(0);
    auto shownWhileDeleting = std::make_shared<std::atomic<int>>(-1);
    m_proxy.setBeforeForward([&, metaPuts, shownWhileDeleting](ForwardingProxy::Exchange& exchange) {
        if (exchange.method == "PUT" && isMeta(exchange.path) && metaPuts->fetch_add(1) == 0) {
            // The new document's commit: deleted here meanwhile, and the
            // other computer's edit makes the next commit conflict.
            m_first->remove(deleted.id);
            m_second->update(retitled(edited, QStringLiteral("vom zweiten")));
            m_second->sync();
        } else if (exchange.method == "DELETE" && shownWhileDeleting->load() < 0) {
            shownWhileDeleting->store(title(*m_first, deleted.id).isEmpty() ? 0 : 1);
        }
    });
    m_first->sync();
    EXPECT_EQ(shownWhileDeleting->load(), 0);
    EXPECT_TRUE(title(*m_first, deleted.id).isEmpty());
    m_second->sync();
    EXPECT_TRUE(title(*m_second, deleted.id).isEmpty());
}

TEST_F(VaultSync, fileReplacedWhileItsUploadIsOnItsWayIsSent)
{
    const Document doc = m_first->add(makeDocument(QStringLiteral("Scan")), "erster Scan");
    onceBefore("PUT", isBlob, [&] { m_first->replaceFile(doc.id, "besserer Scan", *doc.contentHash); });
    m_first->sync();
    EXPECT_EQ(m_first->pendingChanges(), 0);
    EXPECT_FALSE(m_first->snapshot().entries.at(doc.id).dirty);
    EXPECT_EQ(m_first->file(doc.id), QByteArray("besserer Scan"));

    m_second->sync();
    EXPECT_EQ(m_second->file(doc.id), QByteArray("besserer Scan"));
    EXPECT_EQ(m_second->snapshot().entries.at(doc.id), m_first->snapshot().entries.at(doc.id));
}

TEST_F(VaultSync, editMadeWhileItsUpdateIsCommittedIsSent)
{
    const Document doc = m_first->add(makeDocument(QStringLiteral("Version 1")), "x");
    m_first->sync();
    m_first->update(retitled(doc, QStringLiteral("Version 2")));
    onceBefore("PUT", isMeta, [&] {
        m_first->update(retitled(doc, QStringLiteral("Version 3")));
    });
    m_first->sync();
    EXPECT_EQ(m_first->pendingChanges(), 0);
    m_second->sync();
    EXPECT_EQ(title(*m_second, doc.id), QStringLiteral("Version 3"));
}

TEST_F(VaultSync, dirtyEntryDropsItsCachedBlobWhenTheServerHasANewFile)
{
    const Document doc = m_first->add(makeDocument(QStringLiteral("Vertrag")), "alte Fassung");
    m_first->sync();
    m_second->sync();
    EXPECT_EQ(m_second->file(doc.id), QByteArray("alte Fassung"));

    m_first->replaceFile(doc.id, "neue Fassung", *doc.contentHash);
    m_first->sync();
    m_second->update(retitled(doc, QStringLiteral("Vertrag, umbenannt")));
    m_second->sync();
    EXPECT_EQ(m_second->file(doc.id), QByteArray("neue Fassung"));
}

TEST_F(VaultSync, pagesThatBringNoProgressEndThePull)
{
    m_first->add(makeDocument(QStringLiteral("A")), "a");
    m_first->sync();
    std::atomic<int> pages = 0;
    m_proxy.setAfterForward([&](ForwardingProxy::Exchange& exchange) {
        if (exchange.method == "GET" && exchange.path == "/api/v1/items") {
            ++pages;
            auto json = nlohmann::json::parse(exchange.body);
            json["hasMore"] = true;
            exchange.body = json.dump();
        }
    });
    m_first->edit([](Vault::LocalState& state) { state.cursor = 0; });
    EXPECT_EQ(m_first->sync().pulled, 1);
    EXPECT_EQ(pages.load(), 2); // one page with the item, one that moved nothing
}

TEST_F(VaultSync, lateDownloadNeitherOverwritesANewerFileNorBringsBackADeletedOne)
{
    const Document replaced = m_second->add(makeDocument(QStringLiteral("ersetzt")), "alt");
    const Document deleted = m_second->add(makeDocument(QStringLiteral("gelöscht")), "weg");
    m_second->sync();
    m_first->sync();

    onceBefore("GET", isBlob, [&] { m_first->replaceFile(replaced.id, "neu", *replaced.contentHash); });
    EXPECT_EQ(m_first->file(replaced.id), QByteArray("alt")); // what was asked for
    EXPECT_EQ(m_first->file(replaced.id), QByteArray("neu"));

    onceBefore("GET", isBlob, [&] { m_first->remove(deleted.id); });
    EXPECT_EQ(m_first->file(deleted.id), QByteArray("weg"));
    EXPECT_FALSE(QFile::exists(m_first->blobPath(deleted.id)));
}

// A rename on this computer meets a new file from the other: every computer
// ends with the new title and the new file, and a record that describes it,
// whether the rename was queued before the pull or saved after it from a
// copy taken before.
TEST_F(VaultSync, aRenameHereAndAReplacementThereMeetInARecordOfTheNewFile)
{
    for (const bool renameBeforePull : { true, false }) {
        SCOPED_TRACE(renameBeforePull ? "rename queued before the pull" : "rename from a copy taken before the pull");
        const Document doc = m_first->add(makeDocument(QStringLiteral("Vertrag")), QByteArray(4000, 's'));
        m_first->sync();
        m_second->sync();
        const QByteArray signedFile(1200, 'u');
        m_first->replaceFile(doc.id, signedFile, *doc.contentHash);
        if (renameBeforePull)
            m_second->update(retitled(doc, QStringLiteral("Vertrag, unterschrieben")));
        m_first->sync();
        m_second->sync();
        if (!renameBeforePull)
            m_second->update(retitled(doc, QStringLiteral("Vertrag, unterschrieben")));
        m_second->sync();
        m_first->sync();

        QTemporaryDir thirdRoot;
        const auto third = m_account.open(
            thirdRoot.path(), m_serverUrl, ServerClient(m_serverUrl).signIn(m_account.keys, QStringLiteral("Dritter")));
        third->sync();
        for (Vault* vault : { m_first.get(), m_second.get(), third.get() }) {
            const Document now = vault->snapshot().entries.at(doc.id).doc;
            EXPECT_EQ(now.title, QStringLiteral("Vertrag, unterschrieben"));
            EXPECT_EQ(vault->file(doc.id), signedFile);
            (void)expectRecordsDescribeFiles(*vault);
        }
    }
}

// Compaction read the scan; the other computer replaced it with the signed
// contract meanwhile. Whether this one pulled that before it stored the
// compacted old scan (which is refused then) or after (which drops it), the
// signed contract stays everywhere, with the local edit of its description.
TEST_F(VaultSync, aReplacementMadeFromAFileReplacedThereGivesWay)
{
    for (const bool pulledFirst : { true, false }) {
        SCOPED_TRACE(pulledFirst ? "pulled before" : "pulled after");
        const Document doc = m_first->add(makeDocument(QStringLiteral("Vertrag")), QByteArray(4000, 's'));
        m_first->sync();
        m_second->sync();
        const QByteArray read = m_first->file(doc.id);
        const QByteArray signedFile(3000, pulledFirst ? 'u' : 'v');
        m_second->replaceFile(doc.id, signedFile, Sha256::hex(m_second->file(doc.id)));
        m_second->sync();
        m_first->update(retitled(doc, QStringLiteral("Vertrag, geprüft")));
        if (pulledFirst) {
            m_first->sync();
            EXPECT_THROW(m_first->replaceFile(doc.id, QByteArray(1000, 'k'), Sha256::hex(read)), FileChangedError);
        } else {
            m_first->replaceFile(doc.id, QByteArray(1000, 'k'), Sha256::hex(read));
        }
        m_first->sync();
        m_second->sync();
        for (Vault* vault : { m_first.get(), m_second.get() }) {
            EXPECT_EQ(vault->file(doc.id), signedFile);
            EXPECT_EQ(vault->snapshot().entries.at(doc.id).doc.title, QStringLiteral("Vertrag, geprüft"));
            EXPECT_EQ(vault->pendingChanges(), 0);
            (void)expectRecordsDescribeFiles(*vault);
        }
    }
}

// The first computer stops between its replaced file's upload and the file's
// description: the upload's answer is lost, the description never leaves, or
// the description's answer is lost; then it starts again from its disk. The
// second computer, pulling meanwhile, holds a record of the file it gets,
// and the next sync finishes the replacement everywhere.
TEST_F(VaultSync, aReplacementStoppedBetweenFileAndDescriptionLeavesEveryRecordWhole)
{
    struct Case {
        const char* name;
        bool atTheServer; // the request reached the server, its answer did not come back
        bool blob;
    } cases[] = {
        { "the upload's answer is lost", true, true },
        { "the description never leaves", false, false },
        { "the description's answer is lost", true, false },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Document doc = m_first->add(makeDocument(QStringLiteral("Vertrag")), QByteArray(4000, 's'));
        m_first->sync();
        m_second->sync();
        const QByteArray signedFile(1200 + int(&row - cases), 'u');
        m_first->replaceFile(doc.id, signedFile, *doc.contentHash);
        auto cut = std::make_shared<std::atomic<bool>>(false);
        const ForwardingProxy::Hook stop = [cut, blob = row.blob](ForwardingProxy::Exchange& exchange) {
            if (exchange.method == "PUT" && (blob ? isBlob(exchange.path) : isMeta(exchange.path)) && !cut->exchange(true))
                exchange.status = 500;
        };
        if (row.atTheServer)
            m_proxy.setAfterForward(stop);
        else
            m_proxy.setBeforeForward(stop);
        EXPECT_THROW(m_first->sync(), ServerError);
        m_proxy.setAfterForward({});
        m_proxy.setBeforeForward({});
        EXPECT_TRUE(cut->load());

        m_second->sync();
        (void)expectRecordsDescribeFiles(*m_second);

        m_first.reset();
        m_first = m_account.open(m_firstRoot.path(), m_proxy.url(),
            ServerClient(m_serverUrl).signIn(m_account.keys, QStringLiteral("Erster, neu gestartet")));
        m_first->sync();
        EXPECT_EQ(m_first->pendingChanges(), 0);
        m_second->sync();
        for (Vault* vault : { m_first.get(), m_second.get() }) {
            EXPECT_EQ(vault->file(doc.id), signedFile);
            (void)expectRecordsDescribeFiles(*vault);
        }
    }
}

// Several documents go at once, and one of them fails half-way: the others
// arrive whole, that one stays queued and the next sync finishes it. No
// description reaches the server before its file.
TEST_F(VaultSync, oneDocumentFailingAmongSeveralOnTheirWayStaysQueuedAlone)
{
    struct Case {
        const char* name;
        bool onBlob; // else on the description, after its file arrived
        bool answerLost; // the server took it, its answer did not come back
        int status;
    };
    const Case cases[] = {
        { "file refused", true, false, 500 },
        { "description refused", false, false, 503 },
        { "answer to the description lost", false, true, 502 },
    };
    const auto idOf = [](const std::string& path) {
        return path.substr(std::string("/api/v1/items/").size(), 36);
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Document failing = m_first->add(makeDocument(QStringLiteral("scheitert")), QByteArray(3000, 'f'));
        std::vector<Document> others;
        for (int index = 0; index < 5; ++index) {
            others.push_back(m_first->add(makeDocument(QStringLiteral("Beleg %1").arg(index)),
                QByteArray(1000 + index, char('a' + index))));
        }
        const std::string failingId = lowerUuid(failing.id).toStdString();

        struct Seen {
            std::mutex mutex;
            std::condition_variable changed;
            std::set<std::string> filesArrived;
            std::vector<std::string> describedBeforeFile;
            int othersDescribed = 0;
            bool armed = true;
            bool othersWaited = false;
        };
        auto seen = std::make_shared<Seen>();
        const bool onBlob = test.onBlob;
        const bool answerLost = test.answerLost;
        const int status = test.status;
        m_proxy.setBeforeForward([=](ForwardingProxy::Exchange& exchange) {
            if (exchange.method != "PUT")
                return;
            const std::string id = idOf(exchange.path);
            std::unique_lock lock(seen->mutex);
            if (isMeta(exchange.path) && !seen->filesArrived.contains(id))
                seen->describedBeforeFile.push_back(id);
            if (id != failingId || !seen->armed || isBlob(exchange.path) != onBlob)
                return;
            // Held until every other document is through: they must not
            // wait for this one.
            seen->othersWaited = !seen->changed.wait_for(
                lock, std::chrono::minutes(2), [&] { return seen->othersDescribed == 5; });
            if (!answerLost) {
                seen->armed = false;
                exchange.status = status;
            }
        });
        m_proxy.setAfterForward([=](ForwardingProxy::Exchange& exchange) {
            if (exchange.method != "PUT" || exchange.status != 200)
                return;
            const std::string id = idOf(exchange.path);
            std::lock_guard lock(seen->mutex);
            if (isBlob(exchange.path))
                seen->filesArrived.insert(id);
            else if (id != failingId)
                ++seen->othersDescribed;
            else if (answerLost && seen->armed) {
                seen->armed = false;
                exchange.status = status;
            }
            seen->changed.notify_all();
        });

        EXPECT_THROW(m_first->sync(), ServerError);
        EXPECT_FALSE(seen->othersWaited);
        EXPECT_EQ(opsOf(*m_first, failing.id), std::vector<Kind> { Kind::upload });
        EXPECT_EQ(m_first->pendingChanges(), 1);
        const auto saved = m_account.open(m_firstRoot.path())->snapshot();
        ASSERT_EQ(saved.outbox.size(), 1u);
        EXPECT_EQ(saved.outbox.front().id, failing.id);
        m_second->sync();
        for (const Document& other : others) {
            EXPECT_FALSE(saved.entries.at(other.id).dirty);
            EXPECT_EQ(m_second->file(other.id), m_first->file(other.id));
        }

        EXPECT_EQ(m_first->sync().pushed, 1);
        EXPECT_EQ(m_first->pendingChanges(), 0);
        m_second->sync();
        EXPECT_EQ(m_second->file(failing.id), QByteArray(3000, 'f'));
        EXPECT_EQ(m_second->snapshot().entries, m_first->snapshot().entries);
        for (Vault* vault : { m_first.get(), m_second.get() })
            expectRecordsDescribeFiles(*vault);
        std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(seen->describedBeforeFile.empty());
        m_proxy.setBeforeForward({});
        m_proxy.setAfterForward({});
    }
}

namespace {

// Both computers of the account import one archive of a single document,
// so that each holds it, never sent, under the same id.
Document importOnBoth(const TestAccount& account, Vault& first, Vault& second, const QByteArray& file,
    const Document& archived)
{
    QTemporaryDir source;
    const auto exporter = account.open(source.filePath(QStringLiteral("quelle")));
    (void)exporter->add(archived, file);
    const QString archive = source.filePath(QStringLiteral("archiv.kestrovalen"));
    (void)exporter->exportArchive(archive, [](qint64, qint64) { });
    for (Vault* vault : { &first, &second })
        EXPECT_EQ(vault->importArchive(archive, std::nullopt, [](qint64, qint64) { }).imported, 1);
    for (const Document& document : first.documents()) {
        if (document.contentHash == Sha256::hex(file))
            return document;
    }
    ADD_FAILURE() << "the imported document is missing";
    return {};
}

} // namespace

// The second computer sends its copy of an imported document only after the
// first one sent its own and edited it: what either user changed is kept,
// and a description as the archive had it overwrites nothing.
TEST_F(VaultSync, anImportedCopyMeetingTheSameDocumentThereKeepsTheEditsMadeSince)
{
    struct Case {
        const char* name;
        bool editedThere;
        bool editedHere;
        bool replacedThere = false; // its file, before it was first sent
        bool replacedHere = false;
    } cases[] = {
        { "edited on the computer that sent first", true, false },
        { "edited on the computer that sends second", false, true },
        { "edited on neither", false, false },
        { "file replaced on the computer that sent first", false, false, true, false },
        { "file replaced on the computer that sends second", false, false, false, true },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const QByteArray file = "Mietvertrag, Fassung " + QByteArray::number(int(&row - cases));
        const Document archived = makeDocument(QStringLiteral("Mietvertrag"));
        const Document doc = importOnBoth(m_account, *m_first, *m_second, file, archived);
        const QByteArray replaced = file + ", unterschrieben";
        if (row.replacedThere)
            m_first->replaceFile(doc.id, replaced, doc.contentHash.value_or(QString()));
        if (row.replacedHere)
            m_second->replaceFile(doc.id, replaced, doc.contentHash.value_or(QString()));
        m_first->sync();
        Document expected = m_first->snapshot().entries.at(doc.id).doc;
        if (row.editedThere) {
            Document renamed = retitled(expected, QStringLiteral("Mietvertrag Altbau"));
            renamed.tags = QStringList { QStringLiteral("Wohnung") };
            m_first->update(renamed);
            m_first->sync();
            expected = m_first->snapshot().entries.at(doc.id).doc;
        }
        if (row.editedHere) {
            Document noted = m_second->snapshot().entries.at(doc.id).doc;
            noted.notes = QStringLiteral("Kaution zurück");
            m_second->update(noted);
        }
        EXPECT_NO_THROW(m_second->sync());
        m_first->sync();
        for (Vault* vault : { m_first.get(), m_second.get() }) {
            const Document now = vault->snapshot().entries.at(doc.id).doc;
            EXPECT_EQ(now.title, expected.title);
            EXPECT_EQ(now.tags, expected.tags);
            EXPECT_EQ(now.notes, row.editedHere ? QStringLiteral("Kaution zurück") : archived.notes);
            EXPECT_EQ(vault->file(doc.id), row.replacedThere || row.replacedHere ? replaced : file);
            EXPECT_EQ(vault->pendingChanges(), 0);
            (void)expectRecordsDescribeFiles(*vault);
        }
        EXPECT_EQ(m_first->snapshot().entries, m_second->snapshot().entries);
    }
}

// Both computers send the same imported document at once, their requests
// interleaved in a fixed order: each sync completes the first time, and
// both end with one record of one file.
TEST_F(VaultSync, theSameImportedDocumentSentFromTwoComputersAtOnceSyncsTheFirstTime)
{
    // The second computer, too, talks through a proxy of its own.
    ForwardingProxy secondProxy { m_server.port() };
    m_second = m_account.open(m_secondRoot.path(), secondProxy.url(),
        ServerClient(m_serverUrl).signIn(m_account.keys, QStringLiteral("Zweiter, vermittelt")));

    // Where the second computer's sync runs while the first one's requests
    // wait: the first's file or description has reached the server.
    enum class Order {
        secondWholeBeforeFirstsFile,
        secondWholeBetweenFirstsFileAndDescription,
        filesThenDescriptions, // first's file, second's file, first's description, second's
        secondsRetryAroundFirstsResend, // as that, and the first's file sent again between the second's retried file and its description
        firstsDescriptionAnswerLost, // both files, both descriptions, the first's answer lost
    };
    const std::pair<const char*, Order> rows[] = {
        { "the second whole before the first's file", Order::secondWholeBeforeFirstsFile },
        { "the second whole between the first's file and its description", Order::secondWholeBetweenFirstsFileAndDescription },
        { "both files, then both descriptions", Order::filesThenDescriptions },
        { "the first's file sent again inside the second's retry", Order::secondsRetryAroundFirstsResend },
        { "both files, both descriptions, the answer to the first's lost", Order::firstsDescriptionAnswerLost },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        const Order order = row.second;
        const QByteArray file = "Kaufvertrag, Fassung " + QByteArray::number(int(order));
        const Document doc = importOnBoth(m_account, *m_first, *m_second, file, makeDocument(QStringLiteral("Kaufvertrag")));
        const std::string path = "/api/v1/items/" + lowerUuid(doc.id).toStdString();

        struct Steps {
            std::mutex mutex;
            std::condition_variable changed;
            int firstFiles = 0, firstDescriptions = 0, secondFiles = 0, secondDescriptions = 0;
            bool secondWaiting = false; // the second's description held before the server
            bool released = false;
            bool firstResent = false;
            bool secondDone = false;
        };
        auto steps = std::make_shared<Steps>();
        std::future<void> second;
        const auto startSecond = [&] {
            second = std::async(std::launch::async, [this, steps, name = row.first] {
                const auto done = qScopeGuard([&] {
                    std::lock_guard lock(steps->mutex);
                    steps->secondDone = true;
                    steps->changed.notify_all();
                });
                EXPECT_NO_THROW(m_second->sync()) << name;
            });
        };
        const auto waitFor = [&](std::unique_lock<std::mutex>& lock, const std::function<bool()>& what) {
            steps->changed.wait(lock, [&] { return what() || steps->secondDone; });
        };
        const bool holdsSecond = order == Order::filesThenDescriptions || order == Order::secondsRetryAroundFirstsResend
            || order == Order::firstsDescriptionAnswerLost;
        // The second's descriptions: the first waits for the first's own
        // description, a retried one for the first's file sent again.
        secondProxy.setBeforeForward([=](ForwardingProxy::Exchange& exchange) {
            if (!holdsSecond || exchange.method != "PUT" || exchange.path != path)
                return;
            std::unique_lock lock(steps->mutex);
            const int nth = ++steps->secondDescriptions;
            steps->secondWaiting = true;
            steps->changed.notify_all();
            if (nth == 1)
                steps->changed.wait(lock, [&] { return steps->released; });
            else if (nth == 2 && order == Order::secondsRetryAroundFirstsResend)
                steps->changed.wait(lock, [&] { return steps->firstResent; });
            steps->secondWaiting = false;
        });
        m_proxy.setBeforeForward([&](ForwardingProxy::Exchange& exchange) {
            if (exchange.method == "PUT" && exchange.path == path + "/blob" && order == Order::secondWholeBeforeFirstsFile
                && !second.valid()) {
                startSecond();
                second.wait();
            }
        });
        m_proxy.setAfterForward([&](ForwardingProxy::Exchange& exchange) {
            if (exchange.method != "PUT")
                return;
            std::unique_lock lock(steps->mutex);
            if (exchange.path == path + "/blob") {
                const int nth = ++steps->firstFiles;
                if (nth == 1 && order != Order::secondWholeBeforeFirstsFile) {
                    lock.unlock();
                    startSecond();
                    lock.lock();
                    if (order == Order::secondWholeBetweenFirstsFileAndDescription) {
                        lock.unlock();
                        second.wait();
                    } else {
                        // The second's file is in; its description waits.
                        waitFor(lock, [&] { return steps->secondWaiting; });
                    }
                } else if (nth == 2 && order == Order::secondsRetryAroundFirstsResend) {
                    steps->firstResent = true;
                    steps->changed.notify_all();
                    lock.unlock();
                    second.wait();
                }
            } else if (exchange.path == path && ++steps->firstDescriptions == 1 && holdsSecond) {
                steps->released = true;
                steps->changed.notify_all();
                if (order == Order::secondsRetryAroundFirstsResend) {
                    // The second's conflict, its pull and its file sent
                    // again come before the first goes on.
                    waitFor(lock, [&] { return steps->secondDescriptions == 2 && steps->secondWaiting; });
                } else {
                    lock.unlock();
                    second.wait();
                    if (order == Order::firstsDescriptionAnswerLost)
                        exchange.status = 502;
                }
            }
        });
        if (order == Order::firstsDescriptionAnswerLost)
            EXPECT_THROW(m_first->sync(), ServerError);
        else
            EXPECT_NO_THROW(m_first->sync());
        if (second.valid())
            second.get();
        m_proxy.setBeforeForward({});
        m_proxy.setAfterForward({});
        secondProxy.setBeforeForward({});
        for (int round = 0; round < 2; ++round) {
            for (Vault* vault : { m_first.get(), m_second.get() })
                EXPECT_NO_THROW(vault->sync());
        }
        for (Vault* vault : { m_first.get(), m_second.get() }) {
            EXPECT_EQ(vault->file(doc.id), file);
            EXPECT_EQ(vault->pendingChanges(), 0);
            (void)expectRecordsDescribeFiles(*vault);
        }
        EXPECT_EQ(m_first->snapshot().entries, m_second->snapshot().entries);
    }
    m_second.reset();
}

// The vault is handed over to a move while its sync waits on the server:
// the switch waits for that sync, which sends nothing further and ends
// whole, and no other sync starts meanwhile. What is handed over holds what
// the sync settled, and nothing goes into the folder after the switch.
TEST_F(VaultSync, aHandOverLetsTheSyncUnderWayEndFirst)
{
    // More than go at once.
    std::vector<Document> documents;
    for (int index = 0; index < 12; ++index) {
        documents.push_back(m_first->add(makeDocument(QStringLiteral("Beleg %1").arg(index)),
            "Datei " + QByteArray::number(index)));
    }
    std::future<void> handingOver;
    std::atomic<bool> switched = false;
    std::map<QUuid, Vault::Entry> handed;
    std::set<std::string> sent;
    std::mutex sentMutex;
    m_proxy.setAfterForward([&](ForwardingProxy::Exchange& exchange) {
        if (exchange.method != "PUT")
            return;
        std::lock_guard lock(sentMutex);
        sent.insert(exchange.path);
    });
    // The first description on its way holds the sync up while the move
    // asks for the vault.
    onceBefore("PUT", isMeta, [&] {
        handingOver = std::async(std::launch::async, [&] {
            m_first->handOver([&](const std::map<QUuid, Vault::Entry>& entries, const Vault::SealedFile&) {
                handed = entries;
                switched = true;
            });
        });
        while (!switched && !m_first->handingOver())
            std::this_thread::yield();
        EXPECT_FALSE(switched);
        EXPECT_EQ(m_first->sync(), (Vault::SyncResult { 0, 0 }));
    });
    Vault::SyncResult result;
    EXPECT_NO_THROW(result = m_first->sync());
    handingOver.get();
    m_proxy.setBeforeForward({});
    m_proxy.setAfterForward({});
    ASSERT_TRUE(switched);

    // What was on its way went whole; what had not started waits, queued,
    // in the state handed over.
    qint64 committed = 0;
    for (const Document& document : documents) {
        const Vault::Entry& entry = handed.at(document.id);
        const std::string path = "/api/v1/items/" + lowerUuid(document.id).toStdString();
        std::lock_guard lock(sentMutex);
        if (!entry.dirty) {
            ++committed;
            EXPECT_GT(entry.revision, 0);
            EXPECT_TRUE(sent.contains(path));
        } else {
            EXPECT_FALSE(sent.contains(path));
            EXPECT_FALSE(sent.contains(path + "/blob"));
        }
    }
    EXPECT_GE(committed, 1);
    EXPECT_EQ(result.pushed, committed);
    EXPECT_EQ(m_account.open(m_firstRoot.path())->snapshot().entries, handed);
    EXPECT_THROW(m_first->sync(), AccountMovedError);
}

// Both computers filed the same inbox payslip under the id they derive alike
// (or imported the same archived document); the second sends its copy and
// deletes it before the first sent its own. The first computer's copy, made
// before it knew of the deletion, is that deleted document and goes,
// whether its pull or its upload meets the deletion, also after the first
// computer was started again.
TEST_F(VaultSync, aNeverSentInboxCopyWhoseIdWasDeletedElsewhereGoesWithIt)
{
    struct Case {
        const char* name;
        bool fromInbox;
        bool metByUpload; // the deletion comes between the first's pull and its upload
    };
    const Case cases[] = {
        { "an inbox copy, met by the pull", true, false },
        { "an inbox copy, met by the upload", true, true },
        { "added otherwise, met by the pull", false, false },
        { "added otherwise, met by the upload", false, true },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const QByteArray file = QByteArray("Lohnabrechnung, ") + row.name;
        const Document doc = makeDocument(QStringLiteral("Lohnabrechnung"));
        ASSERT_TRUE(m_second->addFiled(doc, file));
        const auto deleteOnSecond = [&] {
            (void)m_second->sync();
            m_second->remove(doc.id);
            (void)m_second->sync();
        };
        if (!row.metByUpload)
            deleteOnSecond();
        if (row.fromInbox)
            ASSERT_TRUE(m_first->addFiled(doc, file));
        else
            (void)m_first->add(doc, file);
        // Started again before it syncs: where the copy came from is kept.
        m_first.reset();
        m_first = m_account.open(m_firstRoot.path(), m_proxy.url(),
            ServerClient(m_serverUrl).signIn(m_account.keys, QStringLiteral("Erster, neu gestartet")));
        if (row.metByUpload)
            onceBefore("PUT", [&](const std::string& path) { return path == "/api/v1/items/" + lowerUuid(doc.id).toStdString() + "/blob"; },
                deleteOnSecond);
        EXPECT_NO_THROW((void)m_first->sync());
        m_proxy.setBeforeForward({});
        for (int round = 0; round < 2; ++round) {
            for (Vault* vault : { m_first.get(), m_second.get() })
                EXPECT_NO_THROW((void)vault->sync());
        }
        for (Vault* vault : { m_first.get(), m_second.get() }) {
            int copies = 0;
            for (const auto& [id, held] : expectRecordsDescribeFiles(*vault))
                copies += held.second == file ? 1 : 0;
            EXPECT_EQ(copies, 0);
            EXPECT_EQ(vault->pendingChanges(), 0);
        }
        EXPECT_EQ(m_first->snapshot().entries, m_second->snapshot().entries);
    }
}

// A file replaced on another computer since the last pull is no tampering:
// each reader (opening it, a move's sealed copy, a backup) looks up the
// item's current record and takes the file that names, and so does the
// entry. A file that matches neither the entry nor the server's record is
// refused as tampered, and changes nothing.
TEST_F(VaultSync, aFileReplacedElsewhereIsReadAsItsNewVersion)
{
    enum class Reader { file, sealedFile, backup };
    const struct {
        const char* name;
        Reader reader;
        bool editedHere; // a description change waits to be sent
        bool tampered; // not replaced, its bytes changed on the way
    } rows[] = {
        { "opened", Reader::file, false, false },
        { "opened, edited here meanwhile", Reader::file, true, false },
        { "read for a move", Reader::sealedFile, false, false },
        { "backed up", Reader::backup, false, false },
        { "opened, tampered with", Reader::file, false, true },
        { "backed up, tampered with", Reader::backup, false, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Document doc = m_second->add(makeDocument(QStringLiteral("Vertrag")), "alte Fassung");
        m_second->sync();
        m_first->sync();
        ASSERT_FALSE(QFile::exists(m_first->blobPath(doc.id)));
        if (row.editedHere) {
            Document mine = m_first->snapshot().entries.at(doc.id).doc;
            mine.notes = QStringLiteral("Notiz von hier");
            m_first->update(mine);
        }
        QByteArray expected = "alte Fassung";
        if (row.tampered) {
            m_proxy.setAfterForward([](ForwardingProxy::Exchange& exchange) {
                if (exchange.method == "GET" && isBlob(exchange.path) && !exchange.body.empty())
                    exchange.body[0] = char(exchange.body[0] ^ 1);
            });
        } else {
            expected = QByteArray("neue Fassung, ") + row.name;
            m_second->replaceFile(doc.id, expected, *doc.contentHash);
            m_second->sync();
        }
        const Vault::Entry before = m_first->snapshot().entries.at(doc.id);

        std::optional<QByteArray> read;
        QTemporaryDir out;
        const QString archive = out.filePath(QStringLiteral("sicherung.kestrovalen"));
        try {
            switch (row.reader) {
            case Reader::file:
                read = m_first->file(doc.id);
                break;
            case Reader::sealedFile: {
                Document describing;
                const QByteArray sealed = m_first->encryptedFile(doc.id, &describing);
                read = describing.fileKey.open(sealed, doc.id);
                EXPECT_EQ(describing.contentHash, Sha256::hex(*read));
                break;
            }
            case Reader::backup: {
                (void)m_first->exportArchive(archive, [](qint64, qint64) { });
                const TestAccount fresh;
                const auto restored = fresh.open(out.filePath(QStringLiteral("neu")));
                (void)restored->importArchive(archive, m_account.recoveryKey, [](qint64, qint64) { });
                // Each document of the backup, this one as it is now.
                for (const auto& [id, document] : expectRecordsDescribeFiles(*restored)) {
                    if (document.second == expected)
                        read = document.second;
                }
                break;
            }
            }
        } catch (const CryptoError& error) {
            EXPECT_TRUE(row.tampered) << error.what();
            EXPECT_EQ(error.errorCase(), CryptoError::Case::authenticationFailed);
        }
        m_proxy.setAfterForward({});
        if (row.tampered) {
            EXPECT_FALSE(read);
            EXPECT_EQ(m_first->snapshot().entries.at(doc.id), before);
            EXPECT_FALSE(QFile::exists(m_first->blobPath(doc.id)));
            continue;
        }
        EXPECT_EQ(read, expected);
        const Vault::Entry now = m_first->snapshot().entries.at(doc.id);
        EXPECT_EQ(now.blobHash, m_second->snapshot().entries.at(doc.id).blobHash);
        EXPECT_EQ(now.doc.contentHash, Sha256::hex(expected));
        EXPECT_EQ(now.doc.notes, row.editedHere ? QStringLiteral("Notiz von hier") : doc.notes);
        // Kept here from now on, and both computers end alike.
        EXPECT_EQ(m_first->file(doc.id), expected);
        m_first->sync();
        m_second->sync();
        EXPECT_EQ(m_first->snapshot().entries.at(doc.id), m_second->snapshot().entries.at(doc.id));
        EXPECT_EQ(m_first->pendingChanges(), 0);
    }
}

namespace {

// A request of the account that the server holds in memory with its body
// still to come (it said "100 Continue"), until release() sends the body and
// reads the answer. The account has only so many of them at once.
class HeldBody {
public:
    HeldBody(int port, const QString& token)
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot reach the server");
        const std::string head = "PUT /api/v1/items/" + lowerUuid(QUuid::createUuid()).toStdString()
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.toStdString()
            + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: "
            + std::to_string(m_body.size()) + "\r\n\r\n";
        if (::write(m_fd, head.data(), head.size()) != ssize_t(head.size()) || !readAnswer().starts_with("HTTP/1.1 100"))
            throw std::runtime_error("the server did not wait for the body");
    }
    ~HeldBody() { ::close(m_fd); }
    HeldBody(const HeldBody&) = delete;
    HeldBody& operator=(const HeldBody&) = delete;

    void release()
    {
        if (m_released)
            return;
        m_released = true;
        (void)!::write(m_fd, m_body.data(), m_body.size());
        // Its answer to the end: the server let the body go before it.
        char buffer[4096];
        while (::read(m_fd, buffer, sizeof buffer) > 0) {
        }
    }

private:
    // Up to the end of the interim answer's head.
    std::string readAnswer()
    {
        std::string answer;
        char c = 0;
        while (!answer.ends_with("\r\n\r\n") && ::read(m_fd, &c, 1) == 1)
            answer.push_back(c);
        return answer;
    }

    const std::string m_body = "kein JSON";
    const int m_fd;
    bool m_released = false;
};

} // namespace

// Where the account already has as many descriptions in memory as the
// server holds for it (other computers sending), the server answers 429 with
// "Retry-After": the sync waits as asked and goes on with its round; only
// when the waits run out does it end with that refusal, keeping what it has
// not sent.
TEST(VaultSyncWithAFullServer, waitsWhereTheServerAsksAndGoesOn)
{
    // Bodies that fall silent are never dropped here, however slow the machine.
    const ServerProcess server({ QStringLiteral("--body-timeout"), QStringLiteral("86400"),
        QStringLiteral("--min-body-rate"), QStringLiteral("0") });
    const TestAccount account;
    const auto signIn = registerOn(account, QUrl(server.baseUrl()));
    QTemporaryDir root;
    const auto vault = account.open(root.path(), QUrl(server.baseUrl()), signIn());
    const QString token = signIn();
    for (const bool freedWhileWaiting : { true, false }) {
        SCOPED_TRACE(freedWhileWaiting ? "the other bodies end while it waits" : "they stay");
        std::vector<std::unique_ptr<HeldBody>> held;
        for (size_t index = 0; index < householdComputers * requestsAtOnce; ++index)
            held.push_back(std::make_unique<HeldBody>(server.port(), token));
        std::vector<qint64> waits;
        vault->setPause([&](std::chrono::milliseconds wait) {
            waits.push_back(wait.count());
            if (freedWhileWaiting)
                for (const auto& body : held)
                    body->release();
        });
        const Document doc = vault->add(makeDocument(QStringLiteral("wartet")), "x");
        if (freedWhileWaiting) {
            EXPECT_EQ(vault->sync().pushed, 1);
            EXPECT_EQ(waits, std::vector<qint64> { 1000 });
            EXPECT_EQ(vault->pendingChanges(), 0);
            continue;
        }
        const auto error = expectThrow<ServerError>([&] { vault->sync(); });
        EXPECT_EQ(error.errorCase(), ServerError::Case::http);
        EXPECT_EQ(error.number(), 429);
        EXPECT_EQ(waits, std::vector<qint64>(8, 1000));
        std::vector<Kind> kinds;
        for (const auto& op : vault->snapshot().outbox)
            kinds.push_back(op.kind);
        EXPECT_EQ(kinds, std::vector<Kind> { Kind::upload });
        for (const auto& body : held)
            body->release();
        EXPECT_EQ(vault->sync().pushed, 1);
    }
    EXPECT_EQ(vault->client().changes(0).items.size(), 2u);
}
