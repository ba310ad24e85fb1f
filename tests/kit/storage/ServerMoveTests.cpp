#include "AccountsTestSupport.h"
#include "VaultTestSupport.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ServerError.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/PrivateFile.h"

#include "support/ForwardingProxy.h"
#include "support/ServerProcess.h"
#include "support/TestUtil.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Progress = Accounts::MoveProgress;

namespace {

// The old server is reached directly; the new one through a proxy that notes
// the item requests it receives.
class ServerMove : public PrivateDataHome {
protected:
    void SetUp() override
    {
        PrivateDataHome::SetUp();
        m_proxy.setTargetPort(m_target.port());
        m_proxy.setBeforeForward([this](ForwardingProxy::Exchange& exchange) {
            if (exchange.method != "PUT")
                return;
            std::lock_guard guard(m_mutex);
            m_puts.push_back(exchange.path);
            if (m_failPut && m_failPut(exchange.path))
                exchange.status = 500;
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

    const auto restored = Accounts::restore();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->record().server, target());
    // The account is gone from the old server.
    const auto recovery = Accounts::recoveryKey(*restored);
    ASSERT_TRUE(recovery.has_value());
    ServerClient old(QUrl(m_old.baseUrl()));
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)old.signIn(AccountKeys(*recovery), device()); }).number(), 401);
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
// description and file together.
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
    m_failPut = nullptr;
    const auto moved = moveTo(*vault, false);
    const auto state = moved.vault->snapshot();
    EXPECT_EQ(state.entries.at(renamed.id).doc.title, QStringLiteral("neu"));
    EXPECT_EQ(moved.vault->file(replaced.id), QByteArray("zweiter Scan"));
    EXPECT_EQ(state.entries.at(replaced.id).doc.contentHash, Sha256::hex("zweiter Scan"));
    EXPECT_EQ(moved.vault->file(stopper.id), QByteArray("h"));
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
    EXPECT_LE(listings.load(), 3); // the copy's listing, and the new vault's pulls
}
