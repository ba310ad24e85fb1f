/*
 * Runs the account's life on one computer, from creation through restore, sign-in and sign-out to
 * deletion, against a real server process and the session's keychain. Requests to the fixture's
 * server pass through a proxy that records them, and some tests swap in a handler that alters a
 * request or an answer. An account leaves traces in three places, the account file, the keychain
 * items and the vault's folder, and the tests check after success and failure alike which of them
 * remain. Application data is private to each test, while keychain items are told apart by the
 * account ID in their names.
 */
#include "AccountsTestSupport.h"
#include "KeychainTestSupport.h"
#include "VaultTestSupport.h"

#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Keychain.h"
#include "kit/crypto/RecoveryKeyError.h"
#include "kit/network/ServerError.h"
#include "kit/storage/AccountDepartedError.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Employers.h"
#include "kit/storage/PrivateFile.h"

#include "support/ForwardingProxy.h"
#include "support/ServerProcess.h"
#include "support/TestUtil.h"

#include <QDir>

#include <nlohmann/json.hpp>

#include <mutex>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Keychain items are named by a prefix and the account ID in lower case, so "session:" gives
// "session:" followed by the ID. The name comes from the vault's record, which can still be read
// after a sign-out, so a test can ask for an item that should be gone.
QString item(const char* prefix, const Vault& vault)
{
    return QString::fromLatin1(prefix) + lowerUuid(vault.record().accountID);
}

// Holds one server and the proxy in front of it for each test. Calls meant for this server have to
// use server(), since its public address is the proxy's.
class AccountsTest : public PrivateDataHome {
protected:
    ServerChoice server() const { return ServerChoice { m_proxy.url(), false }; }
    Accounts::Created createAccount(const std::optional<QString>& userToken = std::nullopt)
    {
        return Accounts::create(server(), std::nullopt, QStringLiteral("Testrechner"), userToken);
    }
    // Requests the proxy saw, as "METHOD path".
    std::vector<ForwardingProxy::Exchange> requests()
    {
        // The handler appends to m_seen under the same mutex. Handing out a copy lets a test walk
        // the list without holding the lock while further requests come in.
        std::lock_guard guard(m_seenMutex);
        return m_seen;
    }
    void SetUp() override
    {
        // The base goes first, so that the data folder is already the private one before any
        // account is created.
        PrivateDataHome::SetUp();
        // The proxy's address is needed to start the server, and the server's port is known only
        // once it runs, so the two are joined here and not in the initializers.
        m_proxy.setTargetPort(m_server.port());
        m_proxy.setBeforeForward([this](ForwardingProxy::Exchange& exchange) {
            std::lock_guard guard(m_seenMutex);
            m_seen.push_back(exchange);
        });
    }

    // Signing in proves the server's origin, so the server knows the proxy
    // as its public address.
    ForwardingProxy m_proxy;
    // Must stay declared below m_proxy: members are initialized in declaration order, and this
    // initializer already asks the proxy for its URL.
    ServerProcess m_server { { QStringLiteral("--public-url"), m_proxy.url().toString() } };
    std::mutex m_seenMutex;
    std::vector<ForwardingProxy::Exchange> m_seen;
};

} // namespace

TEST_F(AccountsTest, createRestoreAndSignOut)
{
    auto created = createAccount();
    Vault& vault = *created.vault;
    // The account ID follows from the recovery key alone, which is why signing in later needs
    // nothing but that key.
    EXPECT_EQ(vault.record().accountID, AccountKeys(created.recoveryKey).accountID());
    EXPECT_EQ(vault.record().serverName.isEmpty(), false);
    // Both the file and its folder are open to the owner only: 0600 lets the user read and write,
    // 0700 adds entering the folder.
    EXPECT_EQ(fileMode(Accounts::accountFilePath()), mode_t(0600));
    EXPECT_EQ(fileMode(QFileInfo(Accounts::accountFilePath()).absolutePath()), mode_t(0700));
    EXPECT_EQ(Keychain::get(item("recovery-key:", vault)), created.recoveryKey.bytes());
    EXPECT_TRUE(Keychain::get(item("session:", vault)).has_value());
    // Without a user token no item is stored at all, not even an empty one.
    EXPECT_FALSE(Keychain::get(item("kestrovalen-user:", vault)).has_value());
    EXPECT_EQ(Accounts::recoveryKey(vault), created.recoveryKey);
    EXPECT_EQ(Accounts::savedRecord(), vault.record());
    // The registration carried no invite key when none was given.
    for (const auto& exchange : requests()) {
        if (exchange.method == "POST" && exchange.path == "/api/v1/accounts") {
            // The field has to be absent: an invite sent as null would still count as contained
            // and fail here.
            EXPECT_FALSE(nlohmann::json::parse(exchange.requestBody).contains("invite"));
        }
    }

    const Document doc = vault.add(makeDocument(QStringLiteral("Ausweis")), "Scan");
    vault.sync();
    // Closes the vault before restore opens the same folder again. The reference vault dangles
    // from here on, so what follows uses restored and the copied doc.
    created.vault.reset();

    const auto restored = Accounts::restore();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->record(), *Accounts::savedRecord());
    EXPECT_EQ(restored->sync().pulled, 0); // the stored session still works
    EXPECT_EQ(restored->file(doc.id), QByteArray("Scan"));

    // An empty result means nothing was held back: the document was synced above, so the sign-out
    // has nothing to ask the user about.
    EXPECT_FALSE(Accounts::signOut(*restored, QStringLiteral("Testrechner")));
    for (const char* prefix : { "recovery-key:", "session:", "kestrovalen-user:" })
        EXPECT_FALSE(Keychain::get(item(prefix, *restored)).has_value()) << prefix;
    EXPECT_FALSE(QFile::exists(Accounts::accountFilePath()));
    EXPECT_FALSE(QDir(restored->dir()).exists());
    EXPECT_EQ(Accounts::restore(), nullptr);
}

// Checks the requests as they left the client, before the proxy changes them.
TEST_F(AccountsTest, userTokenTravelsWithEveryCreateRequestAndIsStored)
{
    // The test server knows no hosted users: the proxy notes the header and
    // takes it off before the server sees it.
    m_proxy.setBeforeForward([this](ForwardingProxy::Exchange& exchange) {
        {
            // Recording has to come before the header is erased, since the copy kept here is what
            // the loop below searches for the token. The handler records for itself because it
            // takes the place of the one from SetUp.
            std::lock_guard guard(m_seenMutex);
            m_seen.push_back(exchange);
        }
        std::erase_if(exchange.requestHeaders, [](const auto& header) { return header.first == "X-Kestrovalen-User"; });
    });
    auto created = createAccount(QStringLiteral("nutzer-token-123"));
    const auto seen = requests();
    // Keeps the loop from passing on an empty or short list: creating an account takes at least
    // three requests.
    ASSERT_GE(seen.size(), 3u);
    for (const auto& exchange : seen) {
        const bool carries = std::any_of(exchange.requestHeaders.begin(), exchange.requestHeaders.end(),
            [](const auto& header) { return header.first == "X-Kestrovalen-User" && header.second == "nutzer-token-123"; });
        EXPECT_TRUE(carries) << exchange.method << ' ' << exchange.path;
    }
    EXPECT_EQ(Accounts::kestrovalenUserToken(*created.vault), QStringLiteral("nutzer-token-123"));
    // These two bytes are not valid UTF-8. A stored token that cannot be decoded reads as no
    // token, not as garbled text.
    Keychain::set(QByteArray("\xff\xfe"), item("kestrovalen-user:", *created.vault));
    EXPECT_FALSE(Accounts::kestrovalenUserToken(*created.vault).has_value());
}

// Separates two outcomes of restore: nullptr where there is no usable account (no file, unreadable
// JSON, no recovery key), and an exception where a secret is present but malformed.
TEST_F(AccountsTest, restoreGivesNothingWithoutAccountAndFailsOnBrokenSecrets)
{
    EXPECT_EQ(Accounts::restore(), nullptr);
    // No account has been created yet, so the folder must be made before a broken file can be put
    // into it.
    PrivateFile::makeFolder(QFileInfo(Accounts::accountFilePath()).absolutePath());
    PrivateFile::write(Accounts::accountFilePath(), "{kein json");
    EXPECT_EQ(Accounts::restore(), nullptr);
    EXPECT_FALSE(Accounts::savedRecord().has_value());

    // Creating an account succeeds over the unreadable file, which is replaced by a proper record.
    auto created = createAccount();
    const AccountRecord record = created.vault->record();
    const QString recoveryItem = item("recovery-key:", *created.vault);
    const QString sessionItem = item("session:", *created.vault);
    created.vault.reset();

    // Without the recovery key there is no account, and the file stays.
    Keychain::remove(recoveryItem);
    EXPECT_EQ(Accounts::restore(), nullptr);
    EXPECT_TRUE(QFile::exists(Accounts::accountFilePath()));

    // A key of an earlier release moves over; the file becomes private again.
    storeUnderEarlierService(created.recoveryKey.bytes(), recoveryItem);
    ::chmod(QFile::encodeName(Accounts::accountFilePath()).constData(), 0644);
    // Only the session is taken away. The recovery key and the file are enough to open the vault,
    // so restore must still succeed.
    Keychain::remove(sessionItem);
    const auto restored = Accounts::restore();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(fileMode(Accounts::accountFilePath()), mode_t(0600));
    // Reading each service by name shows that the key was moved and not just found: it is under
    // the current one and gone from the earlier one.
    EXPECT_EQ(Keychain::read(recoveryItem, QString::fromLatin1(Keychain::currentService)), created.recoveryKey.bytes());
    EXPECT_FALSE(Keychain::read(recoveryItem, QString::fromLatin1(Keychain::earlierService)).has_value());
    // Opened without a session: the server says so at the first request.
    EXPECT_EQ(expectThrow<ServerError>([&] { restored->sync(); }).errorCase(), ServerError::Case::unauthorized);
    // The new session reaches the vault that is already open: the sync below runs on the same
    // object that was refused just before.
    Accounts::refreshSession(*restored, QStringLiteral("Testrechner"));
    EXPECT_TRUE(Keychain::get(sessionItem).has_value());
    EXPECT_EQ(restored->sync().pulled, 0);

    // One byte less and one more than 32. A key of the wrong length must be reported, whereas a
    // missing one gives nullptr as above.
    for (int length : { 31, 33 }) {
        Keychain::set(QByteArray(length, 'k'), recoveryItem);
        EXPECT_EQ(expectThrow<RecoveryKeyError>([] { (void)Accounts::restore(); }).errorCase(),
            RecoveryKeyError::Case::invalidLength);
        EXPECT_EQ(expectThrow<RecoveryKeyError>([&] { (void)Accounts::recoveryKey(*restored); }).errorCase(),
            RecoveryKeyError::Case::invalidLength);
    }
    // The good key goes back first, otherwise restore would stop at its length and never reach the
    // broken master key.
    Keychain::set(created.recoveryKey.bytes(), recoveryItem);
    AccountRecord broken = record;
    // A space and an exclamation mark are outside the Base64 alphabet, so the failure is malformed
    // input and not a failed decryption.
    broken.wrappedMasterKey = QStringLiteral("kein Base64!");
    PrivateFile::write(Accounts::accountFilePath(), broken.toJson());
    EXPECT_EQ(expectThrow<CryptoError>([] { (void)Accounts::restore(); }).errorCase(), CryptoError::Case::malformed);
}

// Uses a second server that is called directly, without the proxy, and passes an invite of blanks
// only. The refusal must reach the caller with its own case and leave no account file behind.
TEST_F(AccountsTest, refusedRegistrationStoresNothing)
{
    ServerProcess closed({ QStringLiteral("--registration"), QStringLiteral("closed") });
    const auto error = expectThrow<ServerError>([&] {
        (void)Accounts::create(ServerChoice { QUrl(closed.baseUrl()), false }, QStringLiteral("  "),
            QStringLiteral("Testrechner"), std::nullopt);
    });
    EXPECT_EQ(error.errorCase(), ServerError::Case::registrationClosed);
    EXPECT_EQ(error.message(), QStringLiteral("Dieser Server nimmt keine neuen Konten an."));
    EXPECT_FALSE(QFile::exists(Accounts::accountFilePath()));
}

TEST_F(AccountsTest, signInOnAnotherComputer)
{
    auto created = createAccount();
    const Document doc = created.vault->add(makeDocument(QStringLiteral("Vertrag")), "Inhalt");
    created.vault->sync();
    const AccountRecord first = created.vault->record();
    // Both sign-ins share this test's data folder and keychain, so signing out first is what makes
    // it another computer: the document's content read below can only come from the server.
    EXPECT_FALSE(Accounts::signOut(*created.vault, QStringLiteral("Testrechner")));

    // Taken after the account was created, so the check on createdAt passes only if the record is
    // dated by this sign-in and not by the first one. The millisecond taken off leaves room for
    // rounding.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const auto vault = Accounts::signIn(server(), created.recoveryKey, QStringLiteral("Zweitrechner"), std::nullopt);
    EXPECT_EQ(vault->record().accountID, first.accountID);
    // The wrapped master key is the one made at creation: signing in takes it over from the server
    // instead of wrapping a new one.
    EXPECT_EQ(vault->record().wrappedMasterKey, first.wrappedMasterKey);
    EXPECT_GE(vault->record().createdAt, before);
    EXPECT_EQ(Accounts::savedRecord(), vault->record());
    vault->sync();
    EXPECT_EQ(vault->file(doc.id), QByteArray("Inhalt"));

    // A recovery key the server does not know.
    const auto unknown = expectThrow<ServerError>(
        [&] { (void)Accounts::signIn(server(), RecoveryKey(), QStringLiteral("Zweitrechner"), std::nullopt); });
    EXPECT_EQ(unknown.message(), QStringLiteral("Serverfehler 401: Kein Konto zu diesem Notfallschlüssel auf diesem Server."));
    // A failed sign-in must not touch the account already signed in here.
    EXPECT_EQ(Accounts::savedRecord(), vault->record());
}

// The client must compare the ID in the server's answer with the one derived from the recovery
// key, and refuse before anything is saved.
TEST_F(AccountsTest, signInRefusesAnotherAccountsRecord)
{
    auto created = createAccount();
    EXPECT_FALSE(Accounts::signOut(*created.vault, QStringLiteral("Testrechner")));
    m_proxy.setAfterForward([](ForwardingProxy::Exchange& exchange) {
        if (exchange.method == "GET" && exchange.path == "/api/v1/account") {
            auto json = nlohmann::json::parse(exchange.body);
            // Only the ID is replaced, by a random one; the rest of the answer stays genuine, so
            // the refusal can come from nothing else.
            json["id"] = upperUuid(QUuid::createUuid()).toStdString();
            exchange.body = json.dump();
        }
    });
    EXPECT_EQ(expectThrow<CryptoError>([&] {
        (void)Accounts::signIn(server(), created.recoveryKey, QStringLiteral("Zweitrechner"), std::nullopt);
    }).errorCase(),
        CryptoError::Case::authenticationFailed);
    EXPECT_FALSE(QFile::exists(Accounts::accountFilePath()));
}

// The account goes on the server first; only then are its employers left
// and everything here removed. A document only here goes along once the
// user agreed to lose it.
TEST_F(AccountsTest, deleteAccountDeletesFirstThenLeavesTheEmployers)
{
    auto created = createAccount();
    Vault& vault = *created.vault;
    // The employer runs on a server of its own, so its links can still be counted while the
    // account's server is stopped.
    ServerProcess employerServer;
    const QString invitation = employerServer.admin({ QStringLiteral("invite"), QStringLiteral("--company"),
        QStringLiteral("Muster GmbH"), QStringLiteral("--employee"), QStringLiteral("Erika Muster") });
    // Takes the rest of the first line after "token ": from "token abc" followed by a line break
    // and more text, it leaves "abc".
    const QString token = invitation.section(QStringLiteral("token "), 1).section(u'\n', 0, 0).trimmed();
    const CompanyLink link = Employers::join(vault, *Url::parse(employerServer.baseUrl()), token, created.recoveryKey);
    const auto employerLinks = [&] {
        // Counts one link per line of output. Skipping empty parts keeps the final line break from
        // counting as a link, and no output gives 0.
        return employerServer.admin({ QStringLiteral("links") }).split(u'\n', Qt::SkipEmptyParts).size();
    };
    ASSERT_EQ(employerLinks(), 1);
    const Document onlyHere = vault.add(makeDocument(QStringLiteral("A")), "a");

    // Called without any agreement, so the unsent document stops the deletion and is named in the
    // result.
    const auto kept = Accounts::deleteAccount(vault);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->unsent.documents, std::set<QUuid> { onlyHere.id });
    EXPECT_TRUE(QDir(vault.dir()).exists());

    m_server.stop();
    (void)expectThrow<ServerError>([&] { (void)Accounts::deleteAccount(vault, vault.unsent()); });
    EXPECT_TRUE(QFile::exists(Accounts::accountFilePath()));
    EXPECT_TRUE(Keychain::get(item("recovery-key:", vault)).has_value());
    EXPECT_TRUE(QDir(vault.dir()).exists());
    // The payslips still come, and the employer was told nothing.
    EXPECT_EQ(Employers::links(vault), std::vector<CompanyLink> { link });
    // The link's token must survive as well: a link without it would be listed but could no longer
    // be used.
    EXPECT_TRUE(Employers::token(link));
    EXPECT_EQ(employerLinks(), 1);
    // The vault takes changes again.
    (void)vault.add(makeDocument(QStringLiteral("B")), "b");

    m_server.restart();
    // The unsent work is read anew, since "B" was added after the failed attempt and the agreement
    // has to cover it too.
    EXPECT_FALSE(Accounts::deleteAccount(vault, vault.unsent()));
    EXPECT_FALSE(QFile::exists(Accounts::accountFilePath()));
    EXPECT_FALSE(Keychain::get(item("recovery-key:", vault)).has_value());
    EXPECT_FALSE(QDir(vault.dir()).exists());
    EXPECT_TRUE(Employers::links(vault).empty());
    EXPECT_EQ(employerLinks(), 0);
    // Its computers that come later learn that it was deleted.
    EXPECT_EQ(expectThrow<AccountDepartedError>([&] {
        (void)Accounts::signIn(server(), created.recoveryKey, QStringLiteral("Testrechner"), std::nullopt);
    }).message(),
        QStringLiteral("Dein Konto gibt es auf diesem Server nicht mehr."));
}

// The new vault holds nothing unsent, so there is nothing to ask about and an unreachable server
// must not keep the sign-out from clearing this computer. With unsent work the result would name
// it instead.
TEST_F(AccountsTest, signOutWithoutServerStillForgetsEverything)
{
    auto created = createAccount();
    m_server.stop();
    EXPECT_FALSE(Accounts::signOut(*created.vault, QStringLiteral("Testrechner")));
    EXPECT_FALSE(QFile::exists(Accounts::accountFilePath()));
    EXPECT_FALSE(Keychain::get(item("session:", *created.vault)).has_value());
    EXPECT_FALSE(QDir(created.vault->dir()).exists());
}
