// Pairing a new device and granting a browser access, against the real server.
#include "SignedInVault.h"

#include "kit/core/Base64.h"
#include "kit/crypto/Pairing.h"
#include "kit/crypto/WebVault.h"
#include "kit/network/ConnectRequest.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "support/HttpClient.h"
#include "support/ServerProcess.h"
#include "support/TestUtil.h"

#include <QTemporaryDir>

#include <httplib.h>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// Signs an account-service user in through the server's sign-in page, as
// the browser would, and returns the client now carrying the user token.
std::unique_ptr<ServerClient> signedInUser(const test::ServerProcess& server)
{
    (void)server.admin({ QStringLiteral("add-user"), QStringLiteral("--email"), QStringLiteral("erika@example.de"),
                         QStringLiteral("--name"), QStringLiteral("Erika"), QStringLiteral("--verified") },
                       "Passwort-1234\n");
    // One base serves both the connect request and the client, so the code is redeemed at the
    // server that issued it.
    const QUrl base(server.baseUrl());
    const ConnectRequest connect(base, QStringLiteral("Neues Gerät"));
    httplib::Client browser = test::httpClient("127.0.0.1", server.port());
    // The browser client already holds host and port, so scheme and authority are cut off and only
    // the encoded path and query are posted.
    const auto page = browser.Post(connect.url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded).toStdString(),
                                   "email=erika%40example.de&password=Passwort-1234", "application/x-www-form-urlencoded");
    // A successful sign-in is the redirect itself, whose Location header carries the code.
    if (!page || page->status != 303)
        throw std::runtime_error("sign-in page refused");
    const auto code = connect.code(QString::fromStdString(page->get_header_value("Location")));
    if (!code)
        throw std::runtime_error("no code in the callback");
    // The verifier must come from the same ConnectRequest that produced the sign-in URL, since the
    // server issued the code for that request.
    auto client = std::make_unique<ServerClient>(base);
    (void)client->connect(*code, connect.verifier);
    return client;
}

} // namespace

// Plays both sides of a pairing: the new device starts a request, the approving one compares check
// codes and seals the recovery key to the public key it was shown, and the new device fetches the
// request again to open it.
TEST(DeviceAccess, NewDeviceReceivesTheRecoveryKeyThroughThePairing)
{
    test::ServerProcess server;
    const QUrl base(server.baseUrl());
    const test::TestAccount account;
    const auto user = signedInUser(server);
    // The account has to exist on the server before the approving device can sign in with its
    // keys.
    user->registerAccount(account.keys, account.keys.wrap(account.master), std::nullopt);
    ServerClient approving(base);
    (void)approving.signIn(account.keys, QStringLiteral("Computer"));

    // The new device holds only the user token.
    ServerClient newDevice(base);
    newDevice.setUserToken(user->userToken());
    const Pairing::Keys keys;
    const PairingRequest started = newDevice.startPairing(keys.publicKey(), QStringLiteral("Neues Gerät"));
    // The request id takes the way through the pairing URL and back, so the check code below also
    // depends on that round trip.
    const auto code = Pairing::parse(Pairing::url(*Url::parse(server.baseUrl()), started.id, keys.publicKey()));
    ASSERT_TRUE(code);
    const QString shownOnNewDevice = Pairing::checkCode(code->id, keys.publicKey());

    // The approving device sees the request with the same check code.
    const std::vector<PairingRequest> waiting = approving.pairings();
    ASSERT_EQ(waiting.size(), 1u);
    // This code is computed from what the server returned, so a changed id or public key would
    // show up as a different code.
    EXPECT_EQ(waiting[0].checkCode(), shownOnNewDevice);
    const auto publicKey = Base64URL::decode(waiting[0].publicKey);
    ASSERT_TRUE(publicKey);
    // The request id goes into sealing and must be the one given to open below; the sender's key
    // is made for this one message.
    approving.approvePairing(waiting[0].id, Pairing::seal(account.recoveryKey, waiting[0].id, *publicKey, X25519PrivateKey::generate()));

    // The request in `started` dates from before the approval, so it is fetched anew to get the
    // sealed key.
    const PairingRequest approved = newDevice.pairing(started.id);
    ASSERT_TRUE(approved.sealed);
    EXPECT_EQ(keys.open(*approved.sealed, started.id), account.recoveryKey);
}

// Offers the vault links for a wrong port, a wrong scheme and finally its own origin with a path
// added; only the last may leave a web key on the server.
TEST(DeviceAccess, BrowserIsGrantedOnlyOnItsOwnServer)
{
    test::SignedInVault signedIn;
    auto& [server, account, base, root, vault] = signedIn;

    const auto exchange = X25519PrivateKey::generate();
    const QByteArray webKey = secureRandomBytes(32);
    // The id is written in capitals on purpose, as the granted key is expected to list it in lower
    // case.
    auto link = [&](const QString& serverText) {
        return QStringLiteral("kestrovalen://webpair?s=%1&id=%2&k=%3&w=%4")
            .arg(serverText, QStringLiteral("5A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D"), Base64URL::encode(exchange.publicKey()), Base64URL::encode(webKey));
    };

    // Another port or scheme is another server: refused before anything is sent.
    for (const QString& other : { QStringLiteral("http://127.0.0.1:%1").arg(server.port() + 1), server.baseUrl().replace(QStringLiteral("http:"), QStringLiteral("https:")) }) {
        // Parsing accepts a link to a foreign server; the refusal comes from approveBrowser, which
        // knows the vault's own.
        const auto request = WebVault::parse(link(other));
        ASSERT_TRUE(request);
        // Captured by name: clang 14 cannot capture a structured binding.
        const auto error = test::expectThrow<ServerError>([&, &vault = vault] { vault->approveBrowser(*request, QStringLiteral("Firefox")); });
        // The case alone would also fit an error answered by a server, so the message is checked
        // too.
        EXPECT_EQ(error.errorCase(), ServerError::Case::http);
        EXPECT_TRUE(error.message().contains(QStringLiteral("Der Browser gehört zu einem anderen Server."))) << error.what();
    }
    // Asked of the vault's own server: neither refused attempt left a key there.
    EXPECT_TRUE(vault->client().webKeys().empty());

    // A different path on the same origin is the same server.
    const auto request = WebVault::parse(link(server.baseUrl() + QStringLiteral("/web/")));
    ASSERT_TRUE(request);
    vault->approveBrowser(*request, QStringLiteral("Firefox auf dem Laptop"));
    const std::vector<WebKeyInfo> granted = vault->client().webKeys();
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].id, QStringLiteral("5a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d"));
    EXPECT_EQ(granted[0].name, QStringLiteral("Firefox auf dem Laptop"));
    EXPECT_FALSE(granted[0].hasPasskey);
}
