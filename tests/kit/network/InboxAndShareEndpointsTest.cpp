// Employer inbox and share-link endpoints.

#include "support/ScriptedServer.h"
#include "support/TestUtil.h"

#include "kit/core/AnswerDecodingError.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

#include <nlohmann/json.hpp>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Json = nlohmann::json;

TEST(InboxEndpoints, InvitationAndJoin)
{
    ScriptedServer server;
    ServerClient client(server.url());
    server.respond(200, R"({"company":"Beispiel GmbH","employee":"Anna"})");
    // An empty token is sent along as "token=" and is not refused by the client; the decision is
    // left to the server.
    EXPECT_EQ(client.invitation(QString()).company, QStringLiteral("Beispiel GmbH"));
    EXPECT_EQ(server.lastRequest().target, "/api/v1/employer/invite?token=");
    server.respond(200, R"({"company":"Beispiel GmbH","employee":"Anna"})");
    (void)client.invitation(QStringLiteral("a+b&c=d"));
    // Unencoded, "&" would end the token and "+" could be read as a space, so the server would
    // look up a different invitation.
    EXPECT_EQ(server.lastRequest().target, "/api/v1/employer/invite?token=a%2Bb%26c%3Dd");
    EXPECT_FALSE(server.lastRequest().hasHeader("X-Kestrovalen-Inbox"));
    // The employee's name is missing, and unlike the inbox token further down it is required.
    server.respond(200, R"({"company":"Beispiel GmbH"})");
    expectThrow<AnswerDecodingError>([&] { (void)client.invitation(QStringLiteral("t")); });

    // 0xfb 0xff encode to "+/" in standard Base64.
    const QByteArray key = QByteArray::fromHex("fbff") + QByteArray(30, '\x01');
    // The inbox token may be null: joining then succeeds and leaves the value absent.
    server.respond(200, R"({"id":"link-1","company":"Beispiel GmbH","inboxToken":null})");
    const JoinedCompany joined = client.joinCompany(QStringLiteral("inv"), key);
    EXPECT_EQ(joined.inboxToken, std::nullopt);
    const RecordedRequest request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/employer/join");
    EXPECT_FALSE(request.hasHeader("X-Kestrovalen-Inbox"));
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body.at("token"), "inv");
    const std::string inboxKey = body.at("inboxKey");
    // The key is sent as unpadded Base64: 32 bytes give 43 characters, where padding would make it
    // 44.
    EXPECT_EQ(inboxKey.size(), 43u);
    // The bytes fb ff 01 split into the 6-bit values 62, 63 and 60. In the URL alphabet these are
    // "-", "_" and "8"; the standard one would begin with "+/8".
    EXPECT_EQ(inboxKey.substr(0, 3), "-_8");
    server.respond(200, R"({"id":"link-1","inboxToken":"x"})");
    expectThrow<AnswerDecodingError>([&] { (void)client.joinCompany(QStringLiteral("inv"), key); });
}

TEST(InboxEndpoints, InboxTokenTravelsOnlyInItsHeader)
{
    ScriptedServer server;
    ServerClient client(server.url());
    // The token is passed with each call and not stored in the client, so later calls here can use
    // another one.
    server.respond(200, R"({"items":[{"id":"Item-A","company":"Beispiel GmbH","size":1234}]})");
    const auto items = client.inbox(QStringLiteral("inbox-secret"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].size, 1234);
    RecordedRequest request = server.lastRequest();
    EXPECT_EQ(request.target, "/api/v1/inbox");
    EXPECT_EQ(request.header("X-Kestrovalen-Inbox"), "inbox-secret");
    // Both answers are valid JSON but lack the object with "items", so they must throw and not
    // pass for an empty inbox.
    for (const char* bad : {"[]", "{}"}) {
        server.respond(200, bad);
        expectThrow<AnswerDecodingError>([&] { (void)client.inbox(QStringLiteral("t")); });
    }

    // The file comes back as raw bytes, without any JSON decoding.
    server.respond({200, std::string("\x01\x02", 2), "application/octet-stream"});
    EXPECT_EQ(client.inboxFile(QStringLiteral("Item-A"), QStringLiteral("inbox-secret")), QByteArray("\x01\x02", 2));
    request = server.lastRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/inbox/Item-A");
    EXPECT_EQ(request.header("X-Kestrovalen-Inbox"), "inbox-secret");
    // A file of zero bytes is returned as empty data and is not an error.
    server.respond({200, "", "application/octet-stream"});
    EXPECT_EQ(client.inboxFile(QStringLiteral("Item-A"), QStringLiteral("t")), QByteArray());

    // Removing an item and leaving a company both accept 200 with any text and 204 without a body,
    // so the answer is judged by its status only.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{200, "whatever"}, {204, ""}}) {
        server.respond(status, body);
        client.inboxDone(QStringLiteral("Item-A"), QStringLiteral("inbox-secret"));
        EXPECT_EQ(server.lastRequest().method, "DELETE");
        EXPECT_EQ(server.lastRequest().target, "/api/v1/inbox/Item-A");
        // Every call uses up one queued answer, so the second call in this round needs its own.
        server.respond(status, body);
        client.leaveCompany(QStringLiteral("link-1"), QStringLiteral("inbox-secret"));
        EXPECT_EQ(server.lastRequest().target, "/api/v1/employer/link-1");
        EXPECT_EQ(server.lastRequest().header("X-Kestrovalen-Inbox"), "inbox-secret");
    }
    // An item that is already gone is reported as an error and not treated as done; the caller has
    // to decide what that means.
    server.respond(404, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { client.inboxDone(QStringLiteral("x"), QStringLiteral("t")); }).errorCase(),
        ServerError::Case::notFound);
    server.respond(401, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.inbox(QStringLiteral("old")); }).errorCase(),
        ServerError::Case::unauthorized);
}

TEST(InboxEndpoints, CraftedItemIdCannotReachAnotherEndpoint)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("session"));
    // The fallback answers any request that has no queued answer, so a request sent by mistake
    // would succeed and show up in the count below.
    server.setFallback({200, ""});
    client.inboxDone(QStringLiteral("../items/6f9619ff-8b86-d011-b42d-00cf4fc964ff"), QStringLiteral("t"));
    // The slashes are encoded, so the id remains a single segment below the inbox and does not
    // name an entry under "items".
    EXPECT_EQ(server.lastRequest().target, "/api/v1/inbox/..%2Fitems%2F6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    // Two dots contain nothing to encode, and as a path segment they would lead one level up. Such
    // an id is therefore refused with an exception before a request is made.
    expectThrow<ServerError>([&] { client.leaveCompany(QStringLiteral(".."), QStringLiteral("t")); });
    // A token with a line break would smuggle a header of its own.
    expectThrow<ServerError>([&] { (void)client.inbox(QStringLiteral("t\r\nX-Kestrovalen-Inbox: other")); });
    // Only the first call reached the server. Both refusals happened in the client, as the
    // fallback would otherwise have answered and been counted.
    EXPECT_EQ(server.requestCount(), 1u);
}

namespace {

// An empty url leaves the key out entirely, to stand for a server that names no address.
std::string sharedLink(const std::string& url)
{
    return R"({"id":"l1","size":5,"createdAt":"2025-01-01T00:00:00Z","expiresAt":"2025-01-08T00:00:00Z","views":0,"live":true)"
        + (url.empty() ? std::string() : R"(,"url":")" + url + "\"") + "}";
}

} // namespace

TEST(ShareEndpoints, CreateUploadsTheSealedBytesWithLifetimeAndLimit)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    client.setUserToken(QStringLiteral("user"));
    // The length is needed because of the NUL in the middle; a C string would end there and the
    // upload would lose "share".
    const QByteArray sealed("\x01sealed\x00share", 13);
    // The link lies on the address the client was made with, so it is accepted with no answer
    // queued for a question about the public address.
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port()) + "/s/l1";

    server.respond(201, sharedLink(own));
    // Lifetime is given in hours, 7 × 24 = 168. The limit of 0 is sent as it is and not left out.
    const SharedLink link = client.createShare(sealed, 7 * 24, 0);
    EXPECT_EQ(link.url, QString::fromStdString(own));
    const RecordedRequest request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/shares");
    EXPECT_EQ(request.header("X-Kestrovalen-Expires-Hours"), "168");
    EXPECT_EQ(request.header("X-Kestrovalen-Max-Views"), "0");
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.header("X-Kestrovalen-User"), "user");
    EXPECT_EQ(request.body, sealed.toStdString());

    server.respond(201, sharedLink(""));
    // Negative values are not corrected: -5 goes into the header unchanged, so the limits are left
    // to the server. A link without an address is accepted too.
    EXPECT_EQ(client.createShare(sealed, -1, -5).url, std::nullopt);
    EXPECT_EQ(server.lastRequest().header("X-Kestrovalen-Max-Views"), "-5");

    // A 413 has its own case, so a caller can tell a file that is too large from other failures.
    server.respond(413, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.createShare(sealed, 1, 1); }).errorCase(), ServerError::Case::tooLarge);
}

TEST(ShareEndpoints, LinkMustLeadToThisServer)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    // Builds the answer in which the server describes itself. Only the public address varies; the
    // other values are there to make it decodable.
    const auto info = [](const std::string& publicUrl) {
        return R"({"product":"kestro","name":"n","version":"1","apiVersion":1,"publicUrl":")" + publicUrl
            + R"(","registration":"open","quotaBytes":1,"maxFileBytes":1})";
    };
    // On the public address the server reports: accepted after asking it.
    server.setFallback({200, info("https://share.example.org")});
    // Queued answers go before the fallback: the creation receives this one, and the question
    // about the public address then gets the description set above.
    server.respond(201, sharedLink("https://share.example.org/s/l1"));
    EXPECT_EQ(client.createShare("x", 1, 1).url, QStringLiteral("https://share.example.org/s/l1"));

    for (const std::string& foreign : {std::string("https://evil.example.net/s/l1"), std::string("http://share.example.org/s/l1"),
             std::string("javascript:alert(1)")}) {
        server.respond(201, sharedLink(foreign));
        const auto error = expectThrow<ServerError>([&] { (void)client.createShare("x", 1, 1); });
        EXPECT_EQ(error.errorCase(), ServerError::Case::http) << foreign;
        // The server answered 201, so this 500 comes from the client, which treats an unusable
        // link as a faulty answer.
        EXPECT_EQ(error.number(), 500);
    }
}

TEST(ShareEndpoints, ListAndRevoke)
{
    ScriptedServer server;
    ServerClient client(server.url(), QStringLiteral("t"));
    server.respond(200, R"({"shares":[]})");
    EXPECT_TRUE(client.shares().empty());
    EXPECT_EQ(server.lastRequest().target, "/api/v1/shares");
    // No user token was set on this client, so the header is left out and not sent empty.
    EXPECT_FALSE(server.lastRequest().hasHeader("X-Kestrovalen-User"));
    // Unlike the session list, this list must be wrapped in an object; a bare array is refused
    // even though its entry is valid.
    server.respond(200, "[" + sharedLink("") + "]");
    expectThrow<AnswerDecodingError>([&] { (void)client.shares(); });
    // One date without a time makes the whole list fail; the entry is not skipped. The message
    // names the text that could not be read.
    server.respond(200, R"({"shares":[{"id":"l1","size":5,"createdAt":"2025-01-01","expiresAt":"2025-01-08T00:00:00Z","views":0,"live":true}]})");
    EXPECT_EQ(expectThrow<AnswerDecodingError>([&] { (void)client.shares(); }).description(), QStringLiteral("date 2025-01-01"));

    // As with the inbox, the status alone decides, whether or not a body follows.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{200, "ok"}, {204, ""}}) {
        server.respond(status, body);
        client.revokeShare(QStringLiteral("l1"));
        EXPECT_EQ(server.lastRequest().method, "DELETE");
        EXPECT_EQ(server.lastRequest().target, "/api/v1/shares/l1");
    }
    // Revoking a link that the server does not know throws, so success always stands for an
    // accepted revocation.
    server.respond(404, "");
    EXPECT_EQ(expectThrow<ServerError>([&] { client.revokeShare(QStringLiteral("l1")); }).errorCase(), ServerError::Case::notFound);
}
