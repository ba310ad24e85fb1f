#include "AccountsTestSupport.h"
#include "VaultTestSupport.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ServerError.h"
#include "kit/storage/AccountMovedError.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/PrivateFile.h"

#include "support/ForwardingProxy.h"
#include "support/ServerProcess.h"
#include "support/TestUtil.h"
#include "support/VaultRecords.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Progress = Accounts::MoveProgress;

namespace {

// The old server is reached directly; the new one through a proxy that notes
// the item uploads it receives.
class ServerMove : public PrivateDataHome {
protected:
    void SetUp() override
    {
        PrivateDataHome::SetUp();
        m_proxy.setTargetPort(m_target.port());
        m_proxy.setBeforeForward([this](ForwardingProxy::Exchange& exchange) {
            if (exchange.method != "PUT" || !exchange.path.starts_with("/api/v1/items/"))
                return;
            {
                std::lock_guard guard(m_mutex);
                m_puts.push_back(exchange.path);
                if (m_failPut && m_failPut(exchange.path))
                    exchange.status = 500;
            }
            if (m_onPut)
                m_onPut(exchange.path);
        });
    }
    std::shared_ptr<Vault> createOnOld()
    {
        return Accounts::create(ServerChoice { QUrl(m_old.baseUrl()), false }, std::nullopt, device(), std::nullopt).vault;
    }
    Accounts::Moved moveTo(Vault& vault, bool deleteOld, std::vector<Progress>* progress = nullptr)
    {
        return Accounts::move(vault, target(), std::nullopt, deleteOld, device(),
            [progress](Progress step) { if (progress) progress->push_back(step); });
    }
    ServerChoice target() const { return ServerChoice { m_proxy.url(), false }; }
    static QString device() { return QStringLiteral("Testrechner"); }
    std::vector<std::string> takePuts()
    {
        std::lock_guard guard(m_mutex);
        return std::exchange(m_puts, {});
    }

    ServerProcess m_old;
    ForwardingProxy m_proxy;
    ServerProcess m_target { { QStringLiteral("--public-url"), m_proxy.url().toString() } };
    std::mutex m_mutex;
    std::vector<std::string> m_puts;
    std::function<bool(const std::string&)> m_failPut;
    std::function<void(const std::string&)> m_onPut;
};

std::string itemPath(const Document& document, bool blob)
{
    return "/api/v1/items/" + lowerUuid(document.id).toStdString() + (blob ? "/blob" : "");
}

} // namespace

TEST_F(ServerMove, movesEveryDocumentOldestFirstAndDeletesTheOldAccount)
{
    auto vault = createOnOld();
    const Document third = vault->add(makeDocument(QStringLiteral("drittes"), utc(2024, 3, 1)), "3");
    const Document first = vault->add(makeDocument(QStringLiteral("erstes"), utc(2024, 1, 1)), "1");
    const Document second = vault->add(makeDocument(QStringLiteral("zweites"), utc(2024, 2, 1)), "2");
    vault->learn(QStringLiteral("Muster GmbH"), PayslipField::net, QStringLiteral("Auszahlung"));
    // Deleted after it was sent, and before: the new server holds both
    // deletions, which another computer's copy under such an id must meet.
    const Document sentThenDeleted = vault->add(makeDocument(QStringLiteral("weg"), utc(2024, 4, 1)), "w");
    vault->sync();
    vault->remove(sentThenDeleted.id);
    const Document neverSent = vault->add(makeDocument(QStringLiteral("nie gesendet"), utc(2024, 5, 1)), "n");
    vault->remove(neverSent.id);
    vault->sync();
    // As if it had arrived by synchronisation: its file is not held here.
    PrivateFile::remove(vault->blobPath(second.id));

    std::vector<Progress> progress;
    const auto moved = moveTo(*vault, true, &progress);
    EXPECT_EQ(progress, (std::vector<Progress> { { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 3 } }));
    EXPECT_EQ(takePuts(), (std::vector<std::string> { itemPath(first, true), itemPath(first, false),
                              itemPath(second, true), itemPath(second, false), itemPath(third, true),
                              itemPath(third, false) }));
    EXPECT_FALSE(moved.deleteError);
    EXPECT_EQ(fileMode(vault->blobPath(second.id)), mode_t(0600));

    Vault& now = *moved.vault;
    EXPECT_EQ(now.record().server, target());
    EXPECT_EQ(now.record().accountID, vault->record().accountID);
    EXPECT_EQ(now.record().wrappedMasterKey, vault->record().wrappedMasterKey);
    EXPECT_EQ(now.record().createdAt, vault->record().createdAt);
    EXPECT_EQ(now.documents().size(), 3);
    EXPECT_EQ(now.pendingChanges(), 0);
    EXPECT_EQ(now.learned(QStringLiteral("Muster GmbH")).at(PayslipField::net), QStringList { QStringLiteral("Auszahlung") });
    EXPECT_EQ(now.file(second.id), QByteArray("2"));
    EXPECT_TRUE(now.client().item(sentThenDeleted.id).deleted);
    EXPECT_TRUE(now.client().item(neverSent.id).deleted);

    const auto restored = Accounts::restore();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->record().server, target());
    // The account is gone from the old server, which tells its computers so.
    const auto recovery = Accounts::recoveryKey(*restored);
    ASSERT_TRUE(recovery.has_value());
    ServerClient old(QUrl(m_old.baseUrl()));
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)old.signIn(AccountKeys(*recovery), device()); }).errorCase(),
        ServerError::Case::departed);
}

TEST_F(ServerMove, sameServerIsRefusedWithoutAnyRequest)
{
    auto vault = createOnOld();
    const QByteArray accountFile = *PrivateFile::read(Accounts::accountFilePath());
    QUrl samePlace(m_old.baseUrl());
    samePlace.setPath(QStringLiteral("/anderer/pfad"));
    const auto error = expectThrow<ServerError>([&] {
        (void)Accounts::move(*vault, ServerChoice { samePlace, false }, std::nullopt, true, device(), nullptr);
    });
    EXPECT_EQ(error.message(), QStringLiteral("Serverfehler 400: Das ist schon dein Server."));
    EXPECT_EQ(*PrivateFile::read(Accounts::accountFilePath()), accountFile);
}

TEST_F(ServerMove, interruptedMoveGoesOnWhereItStopped)
{
    auto vault = createOnOld();
    std::vector<Document> documents;
    for (int month = 1; month <= 5; ++month)
        documents.push_back(vault->add(makeDocument(QStringLiteral("Nr. %1").arg(month), utc(2024, month, 1)), "x"));
    vault->sync();
    const QByteArray accountFile = *PrivateFile::read(Accounts::accountFilePath());

    // The third document's description does not arrive.
    m_failPut = [path = itemPath(documents[2], false)](const std::string& put) { return put == path; };
    (void)expectThrow<ServerError>([&] { (void)moveTo(*vault, true); });
    EXPECT_EQ(*PrivateFile::read(Accounts::accountFilePath()), accountFile);
    EXPECT_EQ(Accounts::restore()->record().server.url, QUrl(m_old.baseUrl()));

    m_failPut = nullptr;
    takePuts();
    std::vector<Progress> progress;
    const auto moved = moveTo(*vault, false, &progress);
    EXPECT_EQ(progress.size(), 6u);
    // The first two are there already; the third comes again in full.
    EXPECT_EQ(takePuts(), (std::vector<std::string> { itemPath(documents[2], true), itemPath(documents[2], false),
                              itemPath(documents[3], true), itemPath(documents[3], false),
                              itemPath(documents[4], true), itemPath(documents[4], false) }));
    EXPECT_EQ(moved.vault->documents().size(), 5);
}

// What changed here after an interrupted move had copied it is copied again,
// description and file together, also a file whose description never
// arrived.
TEST_F(ServerMove, aDocumentChangedAfterAnInterruptedMoveCopiedItIsCopiedAgain)
{
    auto vault = createOnOld();
    const Document renamed = vault->add(makeDocument(QStringLiteral("alt"), utc(2024, 1, 1)), "a");
    const Document replaced = vault->add(makeDocument(QStringLiteral("Scan"), utc(2024, 2, 1)), "erster Scan");
    const Document stopper = vault->add(makeDocument(QStringLiteral("Halt"), utc(2024, 3, 1)), "h");
    vault->sync();
    m_failPut = [path = itemPath(stopper, false)](const std::string& put) { return put == path; };
    (void)expectThrow<ServerError>([&] { (void)moveTo(*vault, false); });

    Document edited = renamed;
    edited.title = QStringLiteral("neu");
    vault->update(edited);
    vault->replaceFile(replaced.id, "zweiter Scan", *replaced.contentHash);
    vault->replaceFile(stopper.id, "h, neu", *stopper.contentHash);
    m_failPut = nullptr;
    const auto moved = moveTo(*vault, false);
    const auto state = moved.vault->snapshot();
    EXPECT_EQ(state.entries.at(renamed.id).doc.title, QStringLiteral("neu"));
    EXPECT_EQ(moved.vault->file(replaced.id), QByteArray("zweiter Scan"));
    EXPECT_EQ(state.entries.at(replaced.id).doc.contentHash, Sha256::hex("zweiter Scan"));
    EXPECT_EQ(moved.vault->file(stopper.id), QByteArray("h, neu"));
    EXPECT_EQ(state.entries.at(stopper.id).doc.contentHash, Sha256::hex("h, neu"));
}

// The application stays open while the documents are copied. Every change
// made meanwhile (between documents, while the copy catches up, while the
// switch-over holds changes off) either arrives on the new server, as a
// second computer there sees it, or is refused with a message; none is lost.
TEST_F(ServerMove, changesMadeWhileTheDocumentsAreCopiedAllArrive)
{
    auto vault = createOnOld();
    std::vector<Document> documents;
    for (int month = 1; month <= 5; ++month) {
        documents.push_back(vault->add(makeDocument(QStringLiteral("Nr. %1").arg(month), utc(2024, month, 1)),
            QByteArray("Datei ") + QByteArray::number(month)));
    }
    vault->sync();

    // Between documents: before the copy reaches index, these changes.
    struct Change {
        qint64 index;
        std::function<void()> make;
    };
    const auto retitle = [&](int which, const QString& title) {
        Document changed = vault->snapshot().entries.at(documents[which].id).doc;
        changed.title = title;
        vault->update(changed);
    };
    const auto replace = [&](int which, const QByteArray& file) {
        const Document held = vault->snapshot().entries.at(documents[which].id).doc;
        vault->replaceFile(held.id, file, *held.contentHash);
    };
    const std::vector<Change> changes {
        { 1, [&] { retitle(0, QStringLiteral("umbenannt, schon kopiert")); } },
        { 1, [&] { replace(0, "ersetzt, schon kopiert"); } },
        { 2, [&] { vault->remove(documents[1].id); } },
        { 2, [&] { (void)vault->add(makeDocument(QStringLiteral("neu während des Kopierens"), utc(2023, 1, 1)), "neu"); } },
        { 3, [&] { retitle(4, QStringLiteral("umbenannt, noch nicht kopiert")); } },
        { 3, [&] { vault->remove(documents[3].id); } },
        { 5, [&] { replace(2, "ersetzt am Ende"); } },
        { 5, [&] { (void)vault->add(makeDocument(QStringLiteral("neu am Ende"), utc(2025, 1, 1)), "spät"); } },
    };

    // While the copy catches up and while the switch-over runs: each
    // description the new server gets sets off one more change, from another
    // thread, as the application would make it.
    std::atomic<bool> copied = false;
    std::atomic<int> made = 0;
    std::atomic<int> refused = 0;
    std::mutex threadsMutex;
    std::vector<std::thread> threads;
    m_onPut = [&](const std::string& path) {
        if (!copied || path.ends_with("/blob") || made >= 6)
            return;
        const int number = ++made;
        std::lock_guard guard(threadsMutex);
        threads.emplace_back([&, number] {
            try {
                retitle(2, QStringLiteral("Änderung %1").arg(number));
            } catch (const AccountMovedError&) {
                ++refused;
            }
        });
    };

    const auto moved = Accounts::move(*vault, target(), std::nullopt, false, device(), [&](Progress step) {
        for (const Change& change : changes) {
            if (change.index == step.done)
                change.make();
        }
        if (step.done == step.total)
            copied = true;
    });
    m_onPut = nullptr;
    {
        std::lock_guard guard(threadsMutex);
        for (std::thread& thread : threads)
            thread.join();
    }
    EXPECT_GT(made.load(), 0);

    // What the old vault acknowledged, and nothing else, is on the new server.
    const auto expected = vault->snapshot().entries;
    EXPECT_FALSE(expected.contains(documents[1].id));
    EXPECT_FALSE(expected.contains(documents[3].id));
    const auto expectSame = [&](Vault& there) {
        (void)there.sync();
        const auto held = there.snapshot().entries;
        ASSERT_EQ(held.size(), expected.size());
        for (const auto& [id, entry] : expected) {
            ASSERT_TRUE(held.contains(id)) << entry.doc.title.toStdString();
            EXPECT_EQ(held.at(id).doc, entry.doc) << entry.doc.title.toStdString();
            const QByteArray file = there.file(id);
            EXPECT_EQ(Sha256::hex(file), *entry.doc.contentHash) << entry.doc.title.toStdString();
            EXPECT_EQ(file.size(), entry.doc.fileSize);
        }
    };
    expectSame(*moved.vault);
    EXPECT_EQ(moved.vault->pendingChanges(), 0);
    QTemporaryDir otherRoot;
    ServerClient second(target().url);
    const QString token = second.signIn(vault->keys(), QStringLiteral("Zweiter Rechner"));
    Vault other(moved.vault->record(), vault->keys(), vault->master(), token, otherRoot.path());
    expectSame(other);

    // The vault left behind refuses changes instead of losing them.
    (void)expectThrow<AccountMovedError>([&] { retitle(0, QStringLiteral("zu spät")); });
    (void)expectThrow<AccountMovedError>([&] { (void)vault->sync(); });
}

TEST_F(ServerMove, unreachableOldServerOnlyReportsTheFailedDelete)
{
    auto empty = createOnOld();
    auto full = createOnOld();
    full->add(makeDocument(QStringLiteral("A")), "a");
    m_old.stop();

    // Without deleting, the old server is only told goodbye, and that may fail.
    const auto kept = moveTo(*full, false);
    EXPECT_FALSE(kept.deleteError);
    EXPECT_EQ(kept.vault->documents().size(), 1);

    std::vector<Progress> progress;
    const auto deleted = moveTo(*empty, true, &progress);
    EXPECT_TRUE(deleted.deleteError);
    EXPECT_EQ(progress, (std::vector<Progress> { { 0, 0 } }));
    EXPECT_EQ(Accounts::restore()->record().server, target());
}

// The new server's listing says more pages follow but moves nothing on: the
// copy stops listing instead of asking for the same page for ever.
TEST_F(ServerMove, listingThatBringsNoProgressEnds)
{
    auto vault = createOnOld();
    vault->add(makeDocument(QStringLiteral("A")), "a");
    std::atomic<int> listings = 0;
    m_proxy.setAfterForward([&](ForwardingProxy::Exchange& exchange) {
        if (exchange.method == "GET" && exchange.path == "/api/v1/items" && exchange.target.find("since=0") != std::string::npos) {
            ++listings;
            auto json = nlohmann::json::parse(exchange.body);
            json["hasMore"] = true;
            exchange.body = json.dump();
        }
    });
    const auto moved = moveTo(*vault, false);
    EXPECT_EQ(moved.vault->documents().size(), 1);
    EXPECT_LE(listings.load(), 3); // the copy's and the switch-over's listings, and the new vault's pull
}

// An archive is imported while the account moves: what the import added
// before the switch-over moves along, the rest is refused with a message
// that asks to try again, and importing again into the moved account adds
// just that rest.
TEST_F(ServerMove, anImportDuringTheMoveLosesNothingAndAddsNothingTwice)
{
    auto vault = createOnOld();
    QTemporaryDir elsewhere;
    const QString archive = elsewhere.filePath(QStringLiteral("sicherung.kestrovalen"));
    {
        Vault source(vault->record(), vault->keys(), vault->master(), std::nullopt, elsewhere.filePath(QStringLiteral("quelle")));
        for (int i = 0; i < 12; ++i)
            (void)source.add(makeDocument(QStringLiteral("Nr. %1").arg(i)), QByteArray("Datei ") + QByteArray::number(i));
        ASSERT_EQ(source.exportArchive(archive, [](qint64, qint64) { }), 12);
    }

    std::optional<Accounts::Moved> moved;
    Vault::ImportResult soFar;
    std::optional<QString> refusal;
    try {
        (void)vault->importArchive(archive, std::nullopt, [&](qint64 done, qint64) {
            if (done == 6 && !moved)
                moved = moveTo(*vault, false);
        }, &soFar);
    } catch (const std::exception& error) {
        refusal = QString::fromUtf8(error.what());
    }
    ASSERT_TRUE(moved);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->contains(QStringLiteral("noch einmal versuchen"))) << refusal->toStdString();
    Vault& now = *moved->vault;
    (void)now.sync();
    EXPECT_EQ(now.documents().size(), soFar.imported);
    const Vault::ImportResult again = now.importArchive(archive, std::nullopt, [](qint64, qint64) { });
    EXPECT_EQ(again.imported, 12 - soFar.imported);
    (void)now.sync();
    EXPECT_EQ(now.documents().size(), 12);
    EXPECT_EQ(now.pendingChanges(), 0);
    (void)expectRecordsDescribeFiles(now);
}
