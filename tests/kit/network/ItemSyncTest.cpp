// Pulling changes, blobs with their hash, descriptions with a base revision,
// and deletion.

#include "support/ScriptedServer.h"
#include "support/TestUtil.h"

#include "kit/core/AnswerDecodingError.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Sha256.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

#include <nlohmann/json.hpp>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

const QUuid itemId = QUuid::fromString(QStringLiteral("{6F9619FF-8B86-D011-B42D-00CF4FC964FF}"));
constexpr char itemPath[] = "/api/v1/items/6f9619ff-8b86-d011-b42d-00cf4fc964ff";
constexpr char remoteItem[] = R"({"id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","revision":12,"meta":"m","blobSize":3,
    "blobHash":"abc","deleted":false,"updatedAt":1700000000})";

} // namespace

TEST(ItemSync, ChangesSendsTheRevisionInDecimal)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    for (const auto& [since, query] : std::vector<std::pair<qint64, std::string>>{
             {0, "since=0"}, {-1, "since=-1"}, {5000000000LL, "since=5000000000"}}) {
        server.respond(200, R"({"items":[],"latest":0,"hasMore":false})");
        EXPECT_TRUE(client.changes(since).items.empty());
        EXPECT_EQ(server.lastRequest().target, "/api/v1/items?" + query);
    }
    server.respond(200, std::string(R"({"items":[)") + remoteItem + R"(],"latest":12,"hasMore":true})");
    const ChangeSet page = client.changes(3);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].revision, 12);
    EXPECT_TRUE(page.hasMore);
}

TEST(ItemSync, UploadSendsTheBytesWithTheirHash)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    for (const QByteArray& blob : {QByteArray("\x00\x01sealed\xff", 9), QByteArray()}) {
        server.respond(200, remoteItem);
        EXPECT_EQ(client.uploadBlob(itemId, blob).revision, 12);
        const RecordedRequest request = server.lastRequest();
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.target, std::string(itemPath) + "/blob");
        EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(request.header("X-Kestrovalen-Blob-SHA256"), Sha256::hex(blob).toStdString());
        EXPECT_EQ(request.body, blob.toStdString());
    }
    server.respond(413, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.uploadBlob(itemId, "x"); }).errorCase(), ServerError::Case::tooLarge);
    server.respond(507, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.uploadBlob(itemId, "x"); }).errorCase(),
        ServerError::Case::quotaExceeded);
}

TEST(ItemSync, DownloadChecksTheHashOnlyAfterASuccessfulStatus)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    const std::string blob("cipher\0text", 11);
    const QString hash = Sha256::hex(QByteArray::fromStdString(blob));

    server.respond({200, blob, "application/octet-stream"});
    EXPECT_EQ(client.downloadBlob(itemId, hash), QByteArray::fromStdString(blob));
    EXPECT_EQ(server.lastRequest().target, std::string(itemPath) + "/blob");
    EXPECT_EQ(server.lastRequest().method, "GET");

    for (const QString& wrong : {hash.toUpper(), QString(), Sha256::hex("other")}) {
        server.respond({200, blob, "application/octet-stream"});
        EXPECT_EQ(expectThrow<CryptoError>([&] { (void)client.downloadBlob(itemId, wrong); }).errorCase(),
            CryptoError::Case::authenticationFailed);
    }
    server.respond({200, "", "application/octet-stream"});
    EXPECT_EQ(client.downloadBlob(itemId, std::nullopt), QByteArray());
    server.respond(404, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.downloadBlob(itemId, hash); }).errorCase(), ServerError::Case::notFound);
}

TEST(ItemSync, PutMetaSendsTheBaseRevision)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    server.respond(200, remoteItem);
    const RemoteItem item = client.putMeta(itemId, QStringLiteral("AAEC+/=="), 11);
    EXPECT_EQ(item.revision, 12);
    EXPECT_EQ(item.blobHash, QStringLiteral("abc"));
    const RecordedRequest request = server.lastRequest();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, itemPath);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(request.body), (nlohmann::json{{"meta", "AAEC+/=="}, {"baseRevision", 11}}));

    server.respond(409, R"({"message":"veraltet"})");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.putMeta(itemId, QStringLiteral("m"), 1); }).errorCase(),
        ServerError::Case::conflict);
}

TEST(ItemSync, DeleteNeedsTheItemAnswer)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    server.respond(200, remoteItem);
    client.deleteItem(itemId);
    EXPECT_EQ(server.lastRequest().method, "DELETE");
    EXPECT_EQ(server.lastRequest().target, itemPath);
    EXPECT_FALSE(server.lastRequest().hasHeader("Content-Type"));

    for (int status : {200, 204}) {
        server.respond(status, "");
        expectThrow<AnswerDecodingError>([&] { client.deleteItem(itemId); });
    }
    server.respond(404, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { client.deleteItem(itemId); }).errorCase(), ServerError::Case::notFound);
    server.respond(410, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { client.deleteItem(itemId); }).errorCase(), ServerError::Case::gone);
}
