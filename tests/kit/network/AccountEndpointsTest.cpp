// Registration, challenge sign-in, sessions, deletion and key replacement.

#include "support/ScriptedServer.h"
#include "support/TestUtil.h"

#include "kit/core/AnswerDecodingError.h"
#include "kit/core/Base64.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/Ed25519.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

#include <nlohmann/json.hpp>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Json = nlohmann::json;

namespace {

// A recovery key of 32 equal bytes gives the same account on every run, and another fill byte
// gives another account, which the rotation test relies on.
AccountKeys keysFrom(char fill) { return AccountKeys(RecoveryKey(QByteArray(32, fill))); }

// Bodies are compared as plain strings, so the id has to be in the lower-case form that the client
// sends.
std::string accountIdOf(const AccountKeys& keys) { return lowerUuid(keys.accountID()).toStdString(); }

// The server's side of the proof: the signature must verify for the
// origin of the address the client was made with.
void expectValidProof(const AccountKeys& keys, const std::string& origin, const Json& body)
{
    const auto signature = Base64::decode(QString::fromStdString(body.at("signature").get<std::string>()));
    // This guards the dereference below. An ASSERT leaves only this helper, so the calling test
    // goes on with its remaining checks after a failure here.
    ASSERT_TRUE(signature.has_value());
    // The signed text is rebuilt from origin, account id and the challenge found in the body. If
    // the client signed another origin or sent back a different challenge, the verification would
    // fail.
    const QByteArray proof = signInProof(QString::fromStdString(origin), keys.accountID(),
        QString::fromStdString(body.at("challenge").get<std::string>()));
    EXPECT_TRUE(Ed25519::verify(keys.signingKey().publicKey(), proof, *signature));
}

} // namespace

// The registration carries a proof of the key, as a sign-in does, so that
// an id its owner deleted on the server is taken again from its owner.
TEST(AccountEndpoints, RegisterSendsKeysProofAndInviteOnlyWhenGiven)
{
    ScriptedServer server;
    ServerClient client(server.url());
    const AccountKeys keys = keysFrom(1);
    // The origin is scheme, host and port only. The port is chosen by the server at run time, so
    // it cannot be a constant.
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    // Registration makes two requests, first for a challenge and then for the account. Answers are
    // handed out in the order they were queued, so this one must be queued before the answer to
    // the registration.
    const auto challengeFirst = [&] { server.respond(200, R"({"challenge":"c-1"})"); };

    challengeFirst();
    // The id in the answer does not match the account and is accepted all the same; the last case
    // of this test shows that it must at least be present.
    server.respond(201, R"({"id":"whatever"})");
    client.registerAccount(keys, QStringLiteral("wrapped"), std::nullopt);
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/v1/auth/challenge");
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"accountId", accountIdOf(keys)}}));
    const RecordedRequest& request = requests[1];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/accounts");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    Json body = Json::parse(request.body);
    expectValidProof(keys, origin, body);
    EXPECT_EQ(body.at("challenge"), "c-1");
    // The signature was verified above, so it is taken out and the rest compared as a whole. That
    // also proves that no "invite" key is sent when the invitation is std::nullopt.
    body.erase("signature");
    EXPECT_EQ(body, (Json{{"id", accountIdOf(keys)}, {"publicKey", keys.publicKeyBase64().toStdString()},
                        {"wrappedMasterKey", "wrapped"}, {"challenge", "c-1"}}));
    // 36 characters are a UUID with its hyphens. The 44 below are 32 key bytes in padded Base64:
    // 11 groups of 4.
    EXPECT_EQ(body["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(body["publicKey"].get<std::string>().size(), 44u);

    challengeFirst();
    server.respond(201, R"({"id":"whatever"})");
    // An empty invitation is still a given one: the optional holds a value, so the key is sent
    // with an empty string instead of being dropped.
    client.registerAccount(keys, QStringLiteral("wrapped"), QString());
    EXPECT_EQ(Json::parse(server.lastRequest().body).at("invite"), "");

    challengeFirst();
    // A 403 to the registration becomes a case of its own, and the server's sentence is kept for
    // display.
    server.respond(403, R"({"message":"Dieser Server nimmt keine neuen Konten an."})");
    EXPECT_EQ(expectThrow<ServerError>([&] { client.registerAccount(keys, QStringLiteral("w"), std::nullopt); }),
        ServerError::registrationClosed(QStringLiteral("Dieser Server nimmt keine neuen Konten an.")));

    challengeFirst();
    // A success status is not enough: an answer without the id is reported as a decoding error.
    server.respond(201, R"({})");
    expectThrow<AnswerDecodingError>([&] { client.registerAccount(keys, QStringLiteral("w"), std::nullopt); });
}

TEST(AccountEndpoints, SignInSignsTheChallengeForTheOriginAndKeepsTheToken)
{
    ScriptedServer server;
    const AccountKeys keys = keysFrom(2);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    // A path or trailing slash on the base address signs the same origin.
    for (const QString& basePath : {QString(), QStringLiteral("/vault/")}) {
        ServerClient client(server.url(basePath));
        server.respond(200, R"({"challenge":"c-123"})");
        server.respond(200, R"({"token":"session-9"})");
        EXPECT_EQ(client.signIn(keys, QStringLiteral("Laptop")), QStringLiteral("session-9"));

        const auto requests = server.requests();
        // The server keeps recording through both passes of the loop, so the two requests of this
        // sign-in are the last two and not the first.
        const RecordedRequest& challenge = requests[requests.size() - 2];
        const RecordedRequest& session = requests.back();
        EXPECT_EQ(challenge.method, "POST");
        EXPECT_EQ(Json::parse(challenge.body), (Json{{"accountId", accountIdOf(keys)}}));
        EXPECT_EQ(session.method, "POST");
        // Only the end is compared, because in the second pass the path starts with the base path
        // "/vault".
        EXPECT_TRUE(session.path.ends_with("/api/v1/auth/session"));
        const Json body = Json::parse(session.body);
        EXPECT_EQ(body.at("accountId"), accountIdOf(keys));
        EXPECT_EQ(body.at("challenge"), "c-123");
        EXPECT_EQ(body.at("deviceName"), "Laptop");
        // An Ed25519 signature has 64 bytes, which padded Base64 turns into 22 groups of 4, or 88
        // characters.
        EXPECT_EQ(body.at("signature").get<std::string>().size(), 88u);
        expectValidProof(keys, origin, body);

        // The next call shows that signIn not only returned the token but also stored it in the
        // client. The answer has to be a complete account, or decoding would throw before the
        // header is checked.
        server.respond(200, R"({"id":"a","wrappedMasterKey":"w","usedBytes":1,"quotaBytes":2,"revision":3})");
        (void)client.account();
        EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer session-9");
    }
}

TEST(AccountEndpoints, SignInRefusedKeepsTheOldToken)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("old"));
    const AccountKeys keys = keysFrom(3);

    server.respond(200, R"({"challenge":"c"})");
    server.respond(401, R"({"message":"unbekannt"})");
    const auto refused = expectThrow<ServerError>([&] { (void)client.signIn(keys, QStringLiteral("d")); });
    // A 401 at the second step means that the server does not know this key, so the client puts
    // its own sentence in place of the server's "unbekannt".
    EXPECT_EQ(refused, ServerError::http(401, QStringLiteral("Kein Konto zu diesem Notfallschlüssel auf diesem Server.")));
    EXPECT_STREQ(refused.what(), "Serverfehler 401: Kein Konto zu diesem Notfallschlüssel auf diesem Server.");

    // A 401 to the challenge itself stays unauthorized.
    server.respond(401, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.signIn(keys, QStringLiteral("d")); }).errorCase(),
        ServerError::Case::unauthorized);

    // Neither of the two failed sign-ins may touch the stored token, so the session the client
    // started with goes on working.
    server.respond(200, "[]");
    (void)client.sessions();
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer old");
}

TEST(AccountEndpoints, SignOutAndDeleteClearTheTokenOnlyOnSuccess)
{
    ScriptedServer server;
    const AccountKeys keys = keysFrom(4);
    ServerClient client(server.url(), QStringLiteral("t1"));

    // After a failed sign-out the token must still be there; otherwise the second attempt could
    // not carry "Bearer t1", which is checked below.
    server.respond(500, "");
    expectThrow<ServerError>([&] { client.signOut(); });
    server.respond(204, "");
    client.signOut();
    EXPECT_EQ(server.lastRequest().method, "DELETE");
    EXPECT_EQ(server.lastRequest().target, "/api/v1/auth/session");
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer t1");
    // The request has no body, so it must not announce a content type.
    EXPECT_FALSE(server.lastRequest().hasHeader("Content-Type"));
    // Any call will do here, as only its headers matter: after the successful sign-out no
    // Authorization header is sent.
    server.respond(200, "[]");
    (void)client.sessions();
    EXPECT_FALSE(server.lastRequest().hasHeader("Authorization"));

    client.setToken(QStringLiteral("t2"));
    server.respond(200, R"({"challenge":"c"})");
    // The challenge succeeds and only the deletion itself fails. This is the point where the token
    // could be dropped too early.
    server.respond(500, "");
    expectThrow<ServerError>([&] { client.deleteAccount(keys); });
    server.respond(200, R"({"challenge":"c2"})");
    // A success status settles the deletion and the body is not decoded, so text that is not JSON
    // must not throw.
    server.respond(200, "not json at all");
    client.deleteAccount(keys);
    const RecordedRequest deletion = server.lastRequest();
    EXPECT_EQ(deletion.target, "/api/v1/account/delete");
    EXPECT_EQ(deletion.header("Authorization"), "Bearer t2");
    const Json body = Json::parse(deletion.body);
    // The helper below reads "challenge" and "signature", so a size of two means that the body
    // holds nothing else.
    EXPECT_EQ(body.size(), 2u);
    expectValidProof(keys, "http://127.0.0.1:" + std::to_string(server.port()), body);
    server.respond(200, "[]");
    (void)client.sessions();
    EXPECT_FALSE(server.lastRequest().hasHeader("Authorization"));
}

TEST(AccountEndpoints, RotateSignsWithTheOldKeysAndSendsTheNewPublicKey)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    // Two fill bytes stand for the account before and after the change; mixing them up in the
    // client would fail one of the checks below.
    const AccountKeys oldKeys = keysFrom(5);
    const AccountKeys newKeys = keysFrom(6);
    server.respond(200, R"({"challenge":"c"})");
    server.respond(200, "");
    client.rotate(oldKeys, newKeys, QStringLiteral("rewrapped"));
    const auto requests = server.requests();
    // The challenge is requested for the old account id, as the old key has to prove the right to
    // replace itself.
    EXPECT_EQ(Json::parse(requests[0].body).at("accountId"), accountIdOf(oldKeys));
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].target, "/api/v1/account/key");
    const Json body = Json::parse(requests[1].body);
    // The new account appears in the body through its public key, along with the master key
    // wrapped again by the caller.
    EXPECT_EQ(body.at("publicKey"), newKeys.publicKeyBase64().toStdString());
    EXPECT_EQ(body.at("wrappedMasterKey"), "rewrapped");
    // Verifying with the old keys would fail if the client had signed with the new ones, or put
    // the new account id into the proof.
    expectValidProof(oldKeys, "http://127.0.0.1:" + std::to_string(server.port()), body);
}

TEST(AccountEndpoints, SessionsListAndRevoke)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    server.respond(200, "[]");
    EXPECT_TRUE(client.sessions().empty());
    // The list is expected as a bare array. The same list wrapped in an object is an error, and
    // not an empty result.
    server.respond(200, R"({"sessions":[]})");
    expectThrow<AnswerDecodingError>([&] { (void)client.sessions(); });

    // The id contains a slash and a question mark on purpose, for the revocation below. One date
    // has a fraction of a second, which the decoder has to accept.
    server.respond(200, R"([{"id":"s/1?x","deviceName":"Laptop","createdAt":"2025-01-01T00:00:00Z",
        "lastUsedAt":"2025-01-02T00:00:00.5Z","expiresAt":"2025-02-01T00:00:00Z","current":true}])");
    const auto sessions = client.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].current);

    // Revoking looks at the status only, so an answer that is not JSON counts as success.
    server.respond(200, "irgendwas");
    client.revoke(sessions[0].id);
    EXPECT_EQ(server.lastRequest().method, "DELETE");
    // Both characters are percent-encoded, so the id stays one path segment. A raw "/" would add a
    // segment and a raw "?" would start a query.
    EXPECT_EQ(server.lastRequest().target, "/api/v1/account/sessions/s%2F1%3Fx");
}
