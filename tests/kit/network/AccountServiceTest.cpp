// Browser sign-in with the account service: the request's proof key, the
// callback check, the code exchange, the user and the picture.

#include "support/ScriptedServer.h"
#include "support/TestUtil.h"

#include "kit/core/AnswerDecodingError.h"
#include "kit/core/Base64.h"
#include "kit/core/Url.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ConnectRequest.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

#include <nlohmann/json.hpp>

using namespace kestrovalen;
using namespace kestrovalen::test;

TEST(ConnectRequest, ProofKeyAndAddress)
{
    // The device name has a space, an umlaut, a plus and an ampersand, each of which would be
    // changed or would split the query if it were not encoded.
    const ConnectRequest request(QUrl(QStringLiteral("https://example.org")), QStringLiteral("Mein Rechner ä+&"));
    const ConnectRequest other(QUrl(QStringLiteral("https://example.org")), QStringLiteral("x"));
    for (const QString& value : {request.verifier, request.state}) {
        // 32 bytes in Base64 without padding take 43 characters, as 256 bits divided by 6 is
        // rounded up.
        EXPECT_EQ(value.size(), 43);
        EXPECT_FALSE(value.contains(u'=') || value.contains(u'+') || value.contains(u'/'));
    }
    // Both requests have the same server, so the values must be fresh for each request and not
    // derived from the address.
    EXPECT_NE(request.verifier, other.verifier);
    EXPECT_NE(request.state, other.state);
    // The state travels openly in the address while the verifier is held back for the exchange. If
    // they were equal, the address would give the verifier away.
    EXPECT_NE(request.verifier, request.state);

    const auto url = Url::parse(request.url.toString(QUrl::FullyEncoded));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, QStringLiteral("/connect"));
    // The address shows only the SHA-256 hash of the verifier, encoded for URLs. Comparing the
    // complete list would also reveal an extra item, such as the verifier itself.
    const std::vector<QueryItem> expected{
        {QStringLiteral("challenge"), Base64URL::encode(Sha256::hash(request.verifier.toLatin1()))},
        {QStringLiteral("state"), request.state},
        {QStringLiteral("device"), QStringLiteral("Mein Rechner ä+&")},
    };
    EXPECT_EQ(url->queryItems(), expected);
    EXPECT_EQ(url->queryItems()[0].value->size(), 43);
}

TEST(ConnectRequest, CodeOnlyFromTheMatchingCallback)
{
    const ConnectRequest request(QUrl(QStringLiteral("https://example.org")), QStringLiteral("d"));
    const QString state = request.state;
    QString changed = state;
    // Changes one character and takes "B" where an "A" already stands, so the result differs from
    // the real state whatever was drawn.
    changed[5] = changed[5] == u'A' ? u'B' : u'A';
    // The order of the items is free, the first of two codes counts, and "%2B" is decoded to "+".
    // An empty code is returned as an empty string, whereas std::nullopt stands for a callback
    // with no code or with a state that is missing, has no value or differs even in case.
    const struct {
        QString callback;
        std::optional<QString> expected;
    } rows[] = {
        {"kestrovalen://connect?state=" + state + "&code=abc", QStringLiteral("abc")},
        {"kestrovalen://connect?code=abc&state=" + state, QStringLiteral("abc")},
        {"kestrovalen://connect?code=first&code=second&state=" + state, QStringLiteral("first")},
        {"kestrovalen://connect?state=" + state + "&code=", QString()},
        {"kestrovalen://connect?state=" + state + "&code=a%2Bb", QStringLiteral("a+b")},
        {"kestrovalen://connect?state=" + changed + "&code=abc", std::nullopt},
        {"kestrovalen://connect?state=" + state.toLower() + "&code=abc", std::nullopt},
        {"kestrovalen://connect?state=" + state, std::nullopt},
        {"kestrovalen://connect?state&code=abc", std::nullopt},
        {QStringLiteral("kestrovalen://connect?code=abc"), std::nullopt},
        {QStringLiteral("kestrovalen://connect"), std::nullopt},
    };
    // The callback is printed on failure, because the state is new on each run and the row could
    // not be told otherwise.
    for (const auto& row : rows)
        EXPECT_EQ(request.code(row.callback), row.expected) << row.callback.toStdString();

    EXPECT_EQ(request.requireCode(QStringLiteral("kestrovalen://connect?code=c&state=") + state), QStringLiteral("c"));
    // Where code() returns std::nullopt, requireCode() throws. The 400 is made by the client
    // itself, as no server takes part in this test.
    const auto mismatch = expectThrow<ServerError>([&] { (void)request.requireCode(u"kestrovalen://connect?code=c"); });
    EXPECT_STREQ(mismatch.what(), "Serverfehler 400: Die Antwort passt nicht zu dieser Anmeldung.");
}

TEST(AccountService, ConnectKeepsTheUserTokenOnlyOnSuccess)
{
    ScriptedServer server;
    ServerClient client(server.url());
    // An earlier token makes a difference visible between leaving the token alone and clearing it
    // on failure.
    client.setUserToken(QStringLiteral("earlier"));

    server.respond(400, R"({"message":"Code abgelaufen"})");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.connect(QStringLiteral("c"), QStringLiteral("v")); }),
        ServerError::http(400, QStringLiteral("Code abgelaufen")));
    EXPECT_EQ(client.userToken(), QStringLiteral("earlier"));
    // The status is 200 but the key "token" is missing. The stored token may be replaced only
    // after the answer has been decoded, so the earlier one remains.
    server.respond(200, R"({"tok":"x"})");
    expectThrow<AnswerDecodingError>([&] { (void)client.connect(QStringLiteral("c"), QStringLiteral("v")); });
    EXPECT_EQ(client.userToken(), QStringLiteral("earlier"));

    server.respond(200, R"({"token":"user-7"})");
    EXPECT_EQ(client.connect(QStringLiteral("code-1"), QStringLiteral("verifier-1")), QStringLiteral("user-7"));
    const RecordedRequest exchange = server.lastRequest();
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.target, "/api/v1/connect/token");
    // The verifier is sent in clear text here for the first time, so that the server can hash it
    // and compare it with the challenge from the address.
    EXPECT_EQ(nlohmann::json::parse(exchange.body), (nlohmann::json{{"code", "code-1"}, {"verifier", "verifier-1"}}));
    EXPECT_EQ(client.userToken(), QStringLiteral("user-7"));

    server.respond(200, R"({"email":"a@b.de","name":"Anna","verified":true,"vaultId":"ABC","avatarVersion":"3"})");
    const KestrovalenUser user = client.me();
    EXPECT_EQ(server.lastRequest().target, "/api/v1/me");
    // The user token has a header of its own and is separate from the session token in
    // Authorization.
    EXPECT_EQ(server.lastRequest().header("X-Kestrovalen-User"), "user-7");
    EXPECT_EQ(user.vaultId, QStringLiteral("ABC"));
    // Writing a user and reading it back must lose nothing, including the optional keys that are
    // filled in this answer.
    EXPECT_EQ(KestrovalenUser::fromJson(user.toJson()), user);

    server.respond(401, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.me(); }).errorCase(), ServerError::Case::unauthorized);
}

TEST(AccountService, AvatarIsAbsentOn404)
{
    ScriptedServer server;
    ServerClient client(server.url());
    // Having no picture is a normal state, so this one status becomes std::nullopt and does not
    // throw.
    server.respond(404, R"({"message":"kein Bild"})");
    EXPECT_EQ(client.avatar(), std::nullopt);
    EXPECT_EQ(server.lastRequest().target, "/api/v1/me/avatar");
    // The length is given because the bytes contain a NUL, at which a plain C string would end
    // after 4 of the 6 bytes.
    server.respond({200, std::string("\x89PNG\0\1", 6), "image/png"});
    EXPECT_EQ(client.avatar(), QByteArray("\x89PNG\0\1", 6));
    // An empty body with status 200 is a picture of zero bytes, and must not be confused with the
    // missing one above.
    server.respond({200, "", "image/png"});
    EXPECT_EQ(client.avatar(), QByteArray());
    // Other failures still throw, so a server error is not taken for a missing picture.
    server.respond(500, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.avatar(); }).number(), 500);
}
