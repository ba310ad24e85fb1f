// Device pairing and browser-key endpoints.

#include "support/ScriptedServer.h"
#include "support/TestUtil.h"

#include "kit/core/AnswerDecodingError.h"
#include "kit/core/Base64.h"
#include "kit/crypto/Pairing.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

#include <nlohmann/json.hpp>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Json = nlohmann::json;

TEST(PairingEndpoints, NewDeviceStartsAndPollsWithTheUserTokenOnly)
{
    ScriptedServer server;
    ServerClient client(server.url());
    client.setUserToken(QStringLiteral("user"));
    const QByteArray publicKey = test::hex("fbff00ff3e3f112233445566778899aabbccddeeff00112233445566778899aa");

    server.respond(201, R"({"id":"p1","device":"Neu","publicKey":"x","sealed":null})");
    const PairingRequest started = client.startPairing(publicKey, QStringLiteral("Neu"));
    EXPECT_EQ(started.sealed, std::nullopt);
    RecordedRequest request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/pairing");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_EQ(request.header("X-Kestrovalen-User"), "user");
    const std::string sentKey = Json::parse(request.body).at("publicKey");
    EXPECT_EQ(sentKey.size(), 43u);
    EXPECT_EQ(sentKey.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(Json::parse(request.body).at("device"), "Neu");

    server.respond(200, R"({"id":"p1","device":"Neu","publicKey":"x","sealed":"S"})");
    EXPECT_EQ(client.pairing(QStringLiteral("p1")).sealed, QStringLiteral("S"));
    EXPECT_EQ(server.lastRequest().target, "/api/v1/pairing/p1");

    server.respond(404, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.pairing(QStringLiteral("p1")); }).errorCase(),
        ServerError::Case::notFound);
}

TEST(PairingEndpoints, ListsNeedTheirKey)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    server.respond(200, R"({"pairings":[]})");
    EXPECT_TRUE(client.pairings().empty());
    server.respond(200, R"({})");
    expectThrow<AnswerDecodingError>([&] { (void)client.pairings(); });
    server.respond(200, R"({"webKeys":[{"id":"w","name":"Büro","hasPasskey":true,"createdAt":"2025-01-01T00:00:00Z",
        "lastUsedAt":null}]})");
    const auto keys = client.webKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].name, QStringLiteral("Büro"));
    EXPECT_EQ(server.lastRequest().target, "/api/v1/webkeys");
    server.respond(200, R"([])");
    expectThrow<AnswerDecodingError>([&] { (void)client.webKeys(); });
}

TEST(PairingEndpoints, ApprovalsAndCancellationsIgnoreTheAnswer)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    const struct {
        std::function<void()> call;
        std::string method;
        std::string target;
        Json body; // null for none
    } rows[] = {
        {[&] { client.approvePairing(QStringLiteral("p1"), QStringLiteral("sealed")); }, "PUT", "/api/v1/pairing/p1",
            Json{{"sealed", "sealed"}}},
        {[&] { client.cancelPairing(QStringLiteral("p1")); }, "DELETE", "/api/v1/pairing/p1", nullptr},
        {[&] { client.approveWebPair(QStringLiteral("w1"), QStringLiteral("ex"), QStringLiteral("wk"), QStringLiteral("s"),
                   QStringLiteral("Büro")); },
            "PUT", "/api/v1/webpair/w1", Json{{"exchangeKey", "ex"}, {"webKey", "wk"}, {"sealed", "s"}, {"name", "Büro"}}},
        {[&] { client.revokeWebKey(QStringLiteral("k1")); }, "DELETE", "/api/v1/webkeys/k1", nullptr},
    };
    for (const auto& row : rows) {
        for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{200, "not json"}, {204, ""}}) {
            server.respond(status, body);
            row.call();
            const RecordedRequest request = server.lastRequest();
            EXPECT_EQ(request.method, row.method);
            EXPECT_EQ(request.target, row.target);
            if (row.body.is_null()) {
                EXPECT_TRUE(request.body.empty());
                EXPECT_FALSE(request.hasHeader("Content-Type"));
            } else {
                EXPECT_EQ(Json::parse(request.body), row.body);
                EXPECT_EQ(request.header("Content-Type"), "application/json");
            }
        }
        server.respond(404, "");
        EXPECT_EQ(expectThrow<ServerError>(row.call).errorCase(), ServerError::Case::notFound) << row.target;
    }
}

TEST(PairingEndpoints, CheckCodeMatchesTheNewDevice)
{
    const QByteArray key(32, '\x42');
    const PairingRequest request{QStringLiteral("p1"), QStringLiteral("Neu"), Base64URL::encode(key), std::nullopt};
    EXPECT_EQ(request.checkCode(), Pairing::checkCode(u"p1", key));
    PairingRequest broken = request;
    broken.publicKey = QStringLiteral("not base64");
    EXPECT_EQ(broken.checkCode(), std::nullopt);
}

TEST(PairingEndpoints, ServerIssuedIdsStayOneSegment)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    server.setFallback({200, ""});
    const struct {
        QString id;
        std::string target;
    } rows[] = {
        {QStringLiteral("AbC-9_x"), "/api/v1/pairing/AbC-9_x"},
        {QStringLiteral("../../items/6f9619ff"), "/api/v1/pairing/..%2F..%2Fitems%2F6f9619ff"},
        {QStringLiteral("a?b#c%2F"), "/api/v1/pairing/a%3Fb%23c%252F"},
    };
    for (const auto& row : rows) {
        client.cancelPairing(row.id);
        EXPECT_EQ(server.lastRequest().target, row.target);
    }
    const size_t before = server.requestCount();
    for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")})
        EXPECT_EQ(expectThrow<ServerError>([&] { client.cancelPairing(id); }).errorCase(), ServerError::Case::invalidURL);
    EXPECT_EQ(server.requestCount(), before);
}
