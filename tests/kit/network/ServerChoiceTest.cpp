// Typed server addresses and the server check.

#include "support/ScriptedServer.h"
#include "support/TestUtil.h"

#include "kit/network/ServerChoice.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

using namespace kestrovalen;
using namespace kestrovalen::test;
using Case = ServerError::Case;

TEST(ServerChoice, ParseNormalisesGoodAddresses)
{
    const struct {
        const char* typed;
        const char* expected;
    } rows[] = {
        {"  example.org \n", "https://example.org"},
        {"example.org:8443", "https://example.org:8443"},
        {"localhost:8787", "http://localhost:8787"},
        {"127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"[::1]:8787", "http://[::1]:8787"},
        {"http://vault.localhost", "http://vault.localhost"},
        {"https://Example.ORG/some/path?q=1#top", "https://example.org"},
        {"https://example.org/", "https://example.org"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ServerChoice::parse(QString::fromUtf8(row.typed)).toString(), QString::fromUtf8(row.expected)) << row.typed;
}

TEST(ServerChoice, TypedAddressKeepsWhatParseNeedsToFindTheServerAgain)
{
    const struct {
        const char* url;
        const char* typed;
    } rows[] = {
        {"https://example.org", "example.org"},
        {"https://example.org:8443", "example.org:8443"},
        {"http://127.0.0.1:8787", "127.0.0.1:8787"},
        {"http://[::1]:8787", "[::1]:8787"},
        {"http://localhost", "localhost"},
        // Typed bare, these would be taken for https.
        {"http://vault.localhost:8787", "http://vault.localhost:8787"},
        {"https://127.0.0.1:8787", "https://127.0.0.1:8787"},
    };
    for (const auto& row : rows) {
        const ServerChoice server = ServerChoice::custom(QUrl(QString::fromUtf8(row.url)));
        EXPECT_EQ(server.typedAddress(), QString::fromUtf8(row.typed)) << row.url;
        EXPECT_EQ(ServerChoice::parse(server.typedAddress()), server.url) << row.url;
    }
}

TEST(ServerChoice, ParseRefusesBadAddresses)
{
    const struct {
        const char* typed;
        Case expected;
    } rows[] = {
        {"", Case::invalidURL},
        {"   ", Case::invalidURL},
        {"exa mple.org", Case::invalidURL},
        {"ftp://example.org", Case::invalidURL},
        {"HTTPS://example.org", Case::invalidURL},
        {"http://example.org", Case::insecure},
        {"localhost.example.org", Case::insecure},
        {"http://LOCALHOST:8787", Case::insecure},
        {"http://127.0.0.2", Case::insecure},
        // Credentials would end up in the account file and in pairing links.
        {"https://user:secret@example.org", Case::invalidURL},
        {"https://example.org:99999", Case::invalidURL},
    };
    for (const auto& row : rows)
        EXPECT_EQ(expectThrow<ServerError>([&] { (void)ServerChoice::parse(QString::fromUtf8(row.typed)); }).errorCase(),
            row.expected)
            << row.typed;
}

TEST(ServerChoice, JsonAndOfficialFlag)
{
    const ServerChoice own = ServerChoice::custom(ServerChoice::parse(u"localhost:8787"));
    EXPECT_FALSE(own.isOfficial);
    EXPECT_EQ(own.toJson(), QByteArray(R"({"isOfficial":false,"url":"http://localhost:8787"})"));
    EXPECT_EQ(ServerChoice::fromJson(own.toJson()), own);
    EXPECT_TRUE(ServerChoice::official().isOfficial);
    EXPECT_EQ(ServerChoice::official().url.scheme(), QStringLiteral("https"));
    EXPECT_FALSE(ServerChoice::custom(ServerChoice::official().url).isOfficial);
    EXPECT_NE(ServerChoice::custom(ServerChoice::official().url), ServerChoice::official());
}

namespace {

std::string serverInfo(const char* product, int apiVersion, const char* extra = "")
{
    return std::string(R"({"product":")") + product + R"(","name":"Zuhause","version":"1.0","apiVersion":)"
        + std::to_string(apiVersion)
        + R"(,"publicUrl":"https://vault.example.org","registration":"open","quotaBytes":100,"maxFileBytes":10)"
        + extra + "}";
}

} // namespace

TEST(ServerInfo, InfoAcceptsOnlyThisSystemAtVersionOne)
{
    ScriptedServer server;
    ServerClient client(server.url());

    server.respond(200, serverInfo("kestro", 1));
    const ServerInfo info = client.info();
    EXPECT_EQ(server.lastRequest().target, "/api/v1/server");
    EXPECT_EQ(info.name, QStringLiteral("Zuhause"));
    EXPECT_EQ(info.stats, std::nullopt);
    EXPECT_EQ(info.accounts, std::nullopt);
    EXPECT_EQ(ServerInfo::fromJson(info.toJson()), info);

    server.respond(200, serverInfo("kestrovalen", 1,
        R"(,"accounts":true,"stats":{"accounts":3,"documents":40,"usedBytes":500,"onlineSince":"2025-03-01T00:00:00Z","availability":0.999})"));
    const ServerInfo full = client.info();
    ASSERT_TRUE(full.stats.has_value());
    EXPECT_EQ(full.stats->documents, 40);
    EXPECT_EQ(full.accounts, true);
    EXPECT_EQ(ServerInfo::fromJson(full.toJson()), full);

    const struct {
        int status;
        std::string body;
        ServerError expected;
    } rows[] = {
        {200, serverInfo("kestrovalen", 2), ServerError::incompatible(2)},
        {200, serverInfo("nextcloud", 2), ServerError(Case::notKestrovalen)},
        {200, serverInfo("Kestro", 1), ServerError(Case::notKestrovalen)},
        {200, "<html>Willkommen</html>", ServerError(Case::notKestrovalen)},
        {200, serverInfo("kestro", 1, R"(,"stats":{"accounts":3,"documents":40,"usedBytes":500,"onlineSince":"2025-03-01T00:00:00Z"})"),
            ServerError(Case::notKestrovalen)},
        {404, R"({"message":"nope"})", ServerError(Case::notKestrovalen)},
        {401, "", ServerError(Case::unauthorized)},
        {500, R"({"message":"kaputt"})", ServerError::http(500, QStringLiteral("kaputt"))},
    };
    for (const auto& row : rows) {
        server.respond(row.status, row.body);
        EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.info(); }), row.expected) << row.body;
    }
}
