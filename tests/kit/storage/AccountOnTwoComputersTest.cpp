// Where the account's life (a sign-out, a move, a deletion) meets another
// computer of it, against real servers: every row ends with the computers
// agreeing and nothing the user made lost without the user's word.
#include "VaultTestSupport.h"

#include "kit/crypto/Keychain.h"
#include "kit/core/UuidText.h"
#include "kit/network/ServerError.h"
#include "kit/storage/AccountDepartedError.h"
#include "kit/storage/AccountMovedError.h"
#include "kit/storage/Accounts.h"

#include "support/ForwardingProxy.h"
#include "support/ServerProcess.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// One computer of the account: application data of its own (the account
// file, the vault's folder). The keychain is the user's session's; the
// account's items are named alike on every computer of it.
struct Computer {
    QString name;
    QTemporaryDir home;
    std::shared_ptr<Vault> vault;

    // Runs work as this computer, with its application data.
    template <typename Work>
    decltype(auto) at(Work&& work)
    {
        const QByteArray before = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        const auto back = qScopeGuard([&] { qputenv("XDG_DATA_HOME", before); });
        return work();
    }
};

ServerChoice on(const ServerProcess& server)
{
    return ServerChoice { QUrl(server.baseUrl()), false };
}

// The account on the server with one sent document, "Vertrag", on computer
// a, and b signed in as well, having pulled it (its file not fetched).
RecoveryKey twoComputers(const ServerChoice& server, Computer& a, Computer& b)
{
    RecoveryKey key;
    a.at([&] {
        auto created = Accounts::create(server, std::nullopt, a.name, std::nullopt);
        key = created.recoveryKey;
        a.vault = created.vault;
    });
    (void)a.vault->add(makeDocument(QStringLiteral("Vertrag")), "Vertrag, unterschrieben");
    (void)a.vault->sync();
    b.vault = b.at([&] { return Accounts::signIn(server, key, b.name, std::nullopt); });
    (void)b.vault->sync();
    return key;
}

RecoveryKey twoComputers(const ServerProcess& server, Computer& a, Computer& b)
{
    return twoComputers(on(server), a, b);
}

std::map<QString, Document> byTitle(const Vault& vault)
{
    std::map<QString, Document> out;
    for (const Document& document : vault.documents())
        out.emplace(document.title, document);
    return out;
}

Document titled(const Vault& vault, const QString& title)
{
    const auto all = byTitle(vault);
    const auto found = all.find(title);
    if (found == all.end())
        throw std::runtime_error("no document " + title.toStdString());
    return found->second;
}

Document renamed(Vault& vault, const QString& from, const QString& to)
{
    Document changed = titled(vault, from);
    changed.title = to;
    vault.update(changed);
    return changed;
}

std::set<QString> titles(const Vault& vault)
{
    std::set<QString> out;
    for (const auto& [title, document] : byTitle(vault))
        out.insert(title);
    return out;
}

bool signedIn(Computer& computer)
{
    return computer.at([] { return Accounts::savedRecord().has_value(); })
        && Keychain::get(QStringLiteral("recovery-key:") + lowerUuid(computer.vault->record().accountID)).has_value()
        && QDir(computer.vault->dir()).exists();
}

} // namespace

// Computer b made two documents and renamed one, then signs out. Online, all
// of it is sent and b is signed out at once. Offline, or with the server
// refusing it, nothing is removed: the sign-out names what is only on b and
// why; b is signed out once it was sent, or once the user agreed to lose
// exactly that, with a backup saved first.
TEST(AccountOnTwoComputers, signingOutSendsFirstAndWipesOnlyWhatTheUserAgreedTo)
{
    struct Row {
        const char* name;
        QStringList serverArguments;
        bool offline = false;
        std::optional<ServerError::Case> notSent; // none: signed out at once
    };
    const std::vector<Row> rows = {
        { "online", {}, false, std::nullopt },
        { "offline", {}, true, ServerError::Case::offline },
        { "refused", { QStringLiteral("--quota"), QStringLiteral("65536") }, false, ServerError::Case::quotaExceeded },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ServerProcess server(row.serverArguments);
        Computer a { QStringLiteral("Rechner A") };
        Computer b { QStringLiteral("Rechner B") };
        (void)twoComputers(server, a, b);
        const Document first = b.vault->add(makeDocument(QStringLiteral("Rechnung 1")), QByteArray(100000, '1'));
        const Document second = b.vault->add(makeDocument(QStringLiteral("Rechnung 2")), QByteArray(100000, '2'));
        const Document contract = renamed(*b.vault, QStringLiteral("Vertrag"), QStringLiteral("Mietvertrag"));
        if (row.offline)
            server.stop();

        const auto kept = b.at([&] { return Accounts::signOut(*b.vault, b.name); });
        if (!row.notSent) {
            EXPECT_FALSE(kept);
        } else {
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->unsent.documents, (std::set<QUuid> { first.id, second.id }));
            // The rename may have gone before the uploads were refused.
            EXPECT_TRUE(kept->unsent.changes.empty() || kept->unsent.changes == std::set<QUuid> { contract.id });
            if (row.offline)
                EXPECT_EQ(kept->unsent.changes, std::set<QUuid> { contract.id });
            ASSERT_TRUE(kept->notSent);
            EXPECT_EQ(expectThrow<ServerError>([&] { std::rethrow_exception(kept->notSent); }).errorCase(), *row.notSent);
            EXPECT_TRUE(signedIn(b));
        }
        QTemporaryDir backupFolder;
        const QString backup = backupFolder.filePath(QStringLiteral("b.kestrovalen"));
        if (row.offline) {
            server.restart();
            EXPECT_FALSE(b.at([&] { return Accounts::signOut(*b.vault, b.name); }));
        } else if (kept) {
            Vault::LeftOut leftOut;
            EXPECT_EQ(b.vault->exportArchive(backup, [](qint64, qint64) { }, &leftOut), 3);
            EXPECT_EQ(leftOut.lacking() + leftOut.deleted.size(), 0);
            EXPECT_FALSE(b.at([&] { return Accounts::signOut(*b.vault, b.name, kept->unsent); }));
        }
        EXPECT_FALSE(QDir(b.vault->dir()).exists());
        EXPECT_FALSE(b.at([] { return Accounts::savedRecord(); }));
        EXPECT_THROW(b.vault->add(makeDocument(QStringLiteral("zu spät")), "x"), std::exception);

        (void)a.vault->sync();
        if (!kept || row.offline) {
            EXPECT_EQ(titles(*a.vault), (std::set<QString> { QStringLiteral("Mietvertrag"), first.title, second.title }));
            EXPECT_EQ(a.vault->file(first.id), QByteArray(100000, '1'));
            continue;
        }
        // What could not be sent is in the backup; the rename, when it
        // stayed, was named as lost.
        const Vault::ImportResult imported = a.vault->importArchive(backup, std::nullopt, [](qint64, qint64) { });
        EXPECT_EQ(imported.imported, 2);
        const QString contractTitle = kept->unsent.changes.empty() ? QStringLiteral("Mietvertrag") : QStringLiteral("Vertrag");
        EXPECT_EQ(titles(*a.vault), (std::set<QString> { contractTitle, first.title, second.title }));
        EXPECT_EQ(a.vault->file(titled(*a.vault, second.title).id), QByteArray(100000, '2'));
    }
}

// Computer a moves the account while computer b works without syncing. b
// learns where the account went at its next sync, sends nothing to the old
// server, keeps its work, and once it follows, its work is on the new server
// and both computers hold the same documents: with the old account kept and
// with it deleted.
TEST(AccountOnTwoComputers, aMoveReachesTheOtherComputerWithItsWork)
{
    for (const bool deleteOld : { false, true }) {
        SCOPED_TRACE(deleteOld ? "old account deleted" : "old account kept");
        ServerProcess old;
        ServerProcess target;
        Computer a { QStringLiteral("Rechner A") };
        Computer b { QStringLiteral("Rechner B") };
        (void)twoComputers(old, a, b);
        const Document made = b.vault->add(makeDocument(QStringLiteral("Neu auf B")), "neu");
        const Document contract = renamed(*b.vault, QStringLiteral("Vertrag"), QStringLiteral("Mietvertrag"));

        const auto moved = a.at([&] {
            return Accounts::move(*a.vault, on(target), std::nullopt, deleteOld, a.name, nullptr);
        });
        EXPECT_FALSE(moved.deleteError);
        EXPECT_FALSE(moved.departError);

        const auto told = expectThrow<AccountDepartedError>([&] { (void)b.at([&] { return Accounts::sync(*b.vault, b.name); }); });
        EXPECT_EQ(told.errorCase(), AccountDepartedError::Case::moved);
        ASSERT_TRUE(told.movedTo());
        EXPECT_EQ(told.movedTo()->origin(), on(target).origin());
        EXPECT_TRUE(told.message().contains(on(target).typedAddress())) << told.message().toStdString();
        EXPECT_EQ(b.vault->unsent(), (Vault::Unsent { { made.id }, { contract.id } }));
        // The new server has none of it yet.
        (void)moved.vault->sync();
        EXPECT_EQ(titles(*moved.vault), std::set<QString> { QStringLiteral("Vertrag") });

        const auto followed = b.at([&] { return Accounts::follow(*b.vault, *told.movedTo(), b.name); });
        EXPECT_EQ(followed->pendingChanges(), 0);
        EXPECT_EQ(b.at([] { return Accounts::restore(); })->record().server.origin(), on(target).origin());
        (void)expectThrow<AccountMovedError>([&] { (void)b.vault->add(makeDocument(QStringLiteral("zu spät")), "x"); });

        (void)moved.vault->sync();
        for (Vault* computer : { moved.vault.get(), followed.get() }) {
            EXPECT_EQ(titles(*computer), (std::set<QString> { QStringLiteral("Mietvertrag"), made.title }));
            EXPECT_EQ(computer->file(made.id), QByteArray("neu"));
            EXPECT_EQ(computer->pendingChanges(), 0);
        }
        EXPECT_EQ(moved.vault->documents(), followed->documents());
    }
}

// Computers b and c sync with the old server in the moment between computer
// a's last pull there and its word of the move: b renames a document and
// makes one, c makes one and deletes one. All of it reaches the new server,
// with the old account kept or deleted: once b and c have followed, the three
// hold the same documents, each once, and a later change of one made in that
// moment goes through everywhere. Where a could not read the old server once
// more, each computer sends what it made there itself, as new, and the old
// account, though asked, is not deleted.
TEST(AccountOnTwoComputers, aMoveCarriesWhatTheOthersSentInItsLastMoment)
{
    struct Row {
        const char* name;
        bool deleteOld;
        bool lastListingRefused;
    };
    const Row rows[] = {
        { "old account kept", false, false },
        { "old account deleted", true, false },
        { "old account kept, its last listing refused", false, true },
        { "old account to be deleted, its last listing refused", true, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every computer reaches the old server through the gate.
        ForwardingProxy gate;
        ServerProcess old({ QStringLiteral("--public-url"), gate.url().toString() });
        gate.setTargetPort(old.port());
        const ServerChoice oldServer { gate.url(), false };
        ServerProcess target;
        Computer a { QStringLiteral("Rechner A") };
        Computer b { QStringLiteral("Rechner B") };
        Computer c { QStringLiteral("Rechner C") };
        const RecoveryKey key = twoComputers(oldServer, a, b);
        (void)a.vault->add(makeDocument(QStringLiteral("Rechnung")), "Rechnung");
        (void)a.vault->sync();
        c.vault = c.at([&] { return Accounts::signIn(oldServer, key, c.name, std::nullopt); });
        for (Computer* computer : { &b, &c })
            (void)computer->vault->sync();

        Document madeOnB;
        Document madeOnC;
        bool held = false;
        gate.setBeforeForward([&](ForwardingProxy::Exchange& exchange) {
            if (row.lastListingRefused && exchange.method == "GET" && exchange.target.find("departed=1") != std::string::npos) {
                exchange.status = 500;
                exchange.body = R"({"message":"verweigert"})";
                return;
            }
            if (exchange.method != "PUT" || exchange.path != "/api/v1/account/departure" || std::exchange(held, true))
                return;
            // a's word waits here until b and c have synced.
            if (!row.lastListingRefused)
                (void)renamed(*b.vault, QStringLiteral("Vertrag"), QStringLiteral("Mietvertrag"));
            madeOnB = b.vault->add(makeDocument(QStringLiteral("Neu auf B")), "neu auf B");
            EXPECT_NO_THROW((void)b.vault->sync());
            madeOnC = c.vault->add(makeDocument(QStringLiteral("Neu auf C")), "neu auf C");
            if (!row.lastListingRefused)
                c.vault->remove(titled(*c.vault, QStringLiteral("Rechnung")).id);
            EXPECT_NO_THROW((void)c.vault->sync());
        });
        const auto moved = a.at([&] {
            return Accounts::move(*a.vault, on(target), std::nullopt, row.deleteOld, a.name, nullptr);
        });
        ASSERT_TRUE(held);
        EXPECT_FALSE(moved.departError);
        EXPECT_EQ(bool(moved.deleteError), row.deleteOld && row.lastListingRefused);

        std::vector<std::shared_ptr<Vault>> all { moved.vault };
        for (Computer* other : { &b, &c }) {
            const auto told = expectThrow<AccountDepartedError>(
                [&] { (void)other->at([&] { return Accounts::sync(*other->vault, other->name); }); });
            ASSERT_TRUE(told.movedTo());
            all.push_back(other->at([&] { return Accounts::follow(*other->vault, *told.movedTo(), other->name); }));
        }
        const auto syncAll = [&] {
            for (int round = 0; round < 2; ++round) {
                for (const auto& computer : all)
                    EXPECT_NO_THROW((void)computer->sync());
            }
        };
        syncAll();
        const std::set<QString> expected = row.lastListingRefused
            ? std::set<QString> { QStringLiteral("Vertrag"), QStringLiteral("Rechnung"), madeOnB.title, madeOnC.title }
            : std::set<QString> { QStringLiteral("Mietvertrag"), madeOnB.title, madeOnC.title };
        for (const auto& computer : all) {
            EXPECT_EQ(titles(*computer), expected);
            EXPECT_EQ(computer->documents().size(), qsizetype(expected.size()));
            EXPECT_EQ(computer->file(madeOnB.id), QByteArray("neu auf B"));
            EXPECT_EQ(computer->file(madeOnC.id), QByteArray("neu auf C"));
            EXPECT_EQ(computer->pendingChanges(), 0);
        }

        (void)renamed(*all[1], madeOnB.title, QStringLiteral("Neu auf B, später geändert"));
        (void)renamed(*all[2], madeOnC.title, QStringLiteral("Neu auf C, später geändert"));
        syncAll();
        for (const auto& computer : all) {
            EXPECT_TRUE(titles(*computer).contains(QStringLiteral("Neu auf B, später geändert")));
            EXPECT_TRUE(titles(*computer).contains(QStringLiteral("Neu auf C, später geändert")));
            EXPECT_EQ(computer->pendingChanges(), 0);
        }
    }
}

// Computer a deletes the account; computer b, with a document of its own
// and one whose file it never fetched, is told that it was deleted, saves
// what it holds in one step, learns what is missing, and is signed out only
// once the user agreed to lose what was only there.
TEST(AccountOnTwoComputers, aComputerWhoseAccountWasDeletedElsewhereIsToldAndSavesWhatItHolds)
{
    ServerProcess server;
    Computer a { QStringLiteral("Rechner A") };
    Computer b { QStringLiteral("Rechner B") };
    const RecoveryKey key = twoComputers(server, a, b);
    const Document made = b.vault->add(makeDocument(QStringLiteral("Neu auf B")), "neu");

    EXPECT_FALSE(a.at([&] { return Accounts::deleteAccount(*a.vault, a.vault->unsent()); }));

    const auto told = expectThrow<AccountDepartedError>([&] { (void)b.at([&] { return Accounts::sync(*b.vault, b.name); }); });
    EXPECT_EQ(told.errorCase(), AccountDepartedError::Case::deleted);
    EXPECT_EQ(told.message(), QStringLiteral("Dein Konto wurde auf einem anderen Gerät gelöscht. Was nur auf diesem "
                                             "Computer ist, kannst du als Archiv sichern."));

    QTemporaryDir folder;
    const QString backup = folder.filePath(QStringLiteral("b.kestrovalen"));
    // The server no longer takes this computer's session: the file not held
    // here is asked for once, and named.
    Vault::LeftOut leftOut;
    EXPECT_EQ(b.vault->exportArchive(backup, [](qint64, qint64) { }, &leftOut), 1);
    ASSERT_EQ(leftOut.unavailable.size(), 1);
    EXPECT_EQ(leftOut.unavailable.first().title, QStringLiteral("Vertrag"));
    EXPECT_EQ(leftOut.lacking(), 1);
    Vault restored(b.vault->record(), AccountKeys(key), b.vault->master(), std::nullopt, folder.filePath(QStringLiteral("neu")));
    EXPECT_EQ(restored.importArchive(backup, std::nullopt, [](qint64, qint64) { }).imported, 1);
    EXPECT_EQ(restored.file(restored.documents().first().id), QByteArray("neu"));

    const auto kept = b.at([&] { return Accounts::signOut(*b.vault, b.name); });
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->unsent.documents, std::set<QUuid> { made.id });
    EXPECT_TRUE(QDir(b.vault->dir()).exists());
    EXPECT_FALSE(b.at([&] { return Accounts::signOut(*b.vault, b.name, kept->unsent); }));
    EXPECT_FALSE(QDir(b.vault->dir()).exists());
}
