/*
 * Checks how the server turns requests away: which status it gives, at what point, and that it
 * keeps serving afterwards. Well-formed calls go through RawApi's HTTP client, while requests that
 * such a client would not send are written to a socket as raw text. Often only the head is sent,
 * so that an answer proves the decision was made without the body. Refusals are told apart by
 * status and in places by the German message, so a change to either text or code shows up here.
 */
#include "RawApi.h"

#include "server/RunningServer.h"

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Drawn anew on each call from 32 random bytes, so it matches no token the server has given out.
std::string newTokenLike()
{
    return Base64URL::encode(secureRandomBytes(32)).toStdString();
}

struct Call {
    const char* method;
    std::string path;
    std::string body;
    httplib::Headers extra;
};

// Takes the headers by value because the call's own ones are added to them. Headers is a multimap,
// so an insert never replaces a credential already there. GET and DELETE drop the body, and a
// method other than GET, DELETE or POST is sent as PUT.
Reply send(RawApi& api, const Call& call, httplib::Headers headers)
{
    for (const auto& header : call.extra)
        headers.insert(header);
    const std::string method = call.method;
    if (method == "GET")
        return api.get(call.path, headers);
    if (method == "DELETE")
        return api.del(call.path, headers);
    if (method == "POST")
        return api.post(call.path, call.body, headers);
    return api.put(call.path, call.body, headers);
}

} // namespace

// Every endpoint behind a session, tried without one, with a revoked one and
// with a made-up one: all refused with 401 and nothing changed.
TEST(Security, EverySessionEndpointRefusesMissingRevokedAndForeignTokens)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount owner;
    owner.create(api, server.baseUrl());
    const std::string item = randomItemId();
    ASSERT_EQ(api.putBlob(owner.token, item, "data").status, 200);

    // The copy has the same keys, so it signs in to the same account but gets a token of its own.
    // Ending that session leaves the owner's token valid for the checks at the end.
    TestAccount revoked = owner;
    revoked.signIn(api, server.baseUrl(), "alt");
    ASSERT_EQ(api.del("/api/v1/auth/session", revoked.auth()).status, 200);

    const std::string blob = "payload";
    const std::string id = randomItemId();
    // A genuine proof for the owner's account, so that a 401 from account/delete or account/key
    // cannot be put down to a bad signature.
    const auto [challenge, signature] = owner.signedChallenge(api, server.baseUrl());
    const json proof = {{"challenge", challenge}, {"signature", signature}};
    json rotation = proof;
    rotation["publicKey"] = TestAccount().keys.publicKeyBase64().toStdString();
    rotation["wrappedMasterKey"] = owner.wrappedMasterKey;
    const std::string key = Base64URL::encode(secureRandomBytes(32)).toStdString();
    const std::vector<Call> calls = {
        {"GET", "/api/v1/account", "", {}},
        {"GET", "/api/v1/account/sessions", "", {}},
        {"DELETE", "/api/v1/account/sessions/" + randomItemId(), "", {}},
        {"POST", "/api/v1/account/delete", proof.dump(), {}},
        {"PUT", "/api/v1/account/key", rotation.dump(), {}},
        {"DELETE", "/api/v1/auth/session", "", {}},
        {"GET", "/api/v1/items?since=0", "", {}},
        {"PUT", "/api/v1/items/" + id + "/blob", blob, {{"X-Kestrovalen-Blob-SHA256", RawApi::sha256(blob)}}},
        {"GET", "/api/v1/items/" + item + "/blob", "", {}},
        {"PUT", "/api/v1/items/" + item, json {{"meta", "m"}, {"baseRevision", 1}}.dump(), {}},
        {"DELETE", "/api/v1/items/" + item, "", {}},
        {"GET", "/api/v1/pairing", "", {}},
        {"PUT", "/api/v1/pairing/" + randomItemId(), json {{"sealed", key}}.dump(), {}},
        {"PUT", "/api/v1/webpair/" + randomItemId(),
         json {{"exchangeKey", key}, {"webKey", key}, {"sealed", key}, {"name", "n"}}.dump(), {}},
        {"GET", "/api/v1/webkeys", "", {}},
        {"DELETE", "/api/v1/webkeys/" + randomItemId(), "", {}},
        {"POST", "/api/v1/shares", blob, {{"X-Kestrovalen-Expires-Hours", "1"}, {"X-Kestrovalen-Max-Views", "1"}}},
        {"GET", "/api/v1/shares", "", {}},
        {"DELETE", "/api/v1/shares/" + randomItemId(), "", {}},
    };
    // The last row carries the owner's valid token under another scheme, so the token alone is not
    // enough. With 19 calls and 5 credentials the loop below makes 95 requests.
    const std::vector<std::pair<const char*, httplib::Headers>> credentials = {
        {"none", {}},
        {"revoked", revoked.auth()},
        {"made up", bearer(newTokenLike())},
        {"empty", {{"Authorization", "Bearer "}}},
        {"other scheme", {{"Authorization", "Basic " + owner.token}}},
    };
    for (const auto& call : calls) {
        for (const auto& [what, headers] : credentials) {
            const Reply reply = send(api, call, headers);
            EXPECT_EQ(reply.status, 401) << call.method << ' ' << call.path << " with " << what << " token";
            EXPECT_EQ(reply.json()["message"], "Anmeldung abgelaufen. Bitte erneut anmelden.") << call.path;
        }
    }
    // Only the upload of "data" may have counted: one revision and 4 bytes. Had the 7 bytes of
    // "payload" got through as well, usedBytes would be 11.
    const json account = api.get("/api/v1/account", owner.auth()).json();
    EXPECT_EQ(account["revision"], 1);
    EXPECT_EQ(account["usedBytes"], 4);
    EXPECT_EQ(api.get("/api/v1/account/sessions", owner.auth()).json().size(), 1u);
    EXPECT_TRUE(api.get("/api/v1/shares", owner.auth()).json()["shares"].empty());
}

// Every route the server has, taken from the server itself so that a new one
// cannot slip by: one that needs a credential refuses a made-up or missing one
// with 401 before it looks at the body, whether the body is announced and not
// yet sent (before 100 Continue), empty, or absent; one declared free of
// credentials never refuses a request for lack of one.
TEST(Security, EveryRouteChecksItsCredentialBeforeTheBody)
{
    // Runs inside the test process, unlike ServerProcess, because the route table and the body
    // counter are read from the server object itself.
    server::RunningServer running;
    const int port = running.url().port();
    const std::string wrong = newTokenLike();
    // The same made-up value goes into all three headers, so one block serves each route whichever
    // of them it reads.
    const std::string madeUp = "Authorization: Bearer " + wrong + "\r\nX-Kestrovalen-User: " + wrong
        + "\r\nX-Kestrovalen-Inbox: " + wrong + "\r\n";
    const struct {
        const char* what;
        std::string fields;
    } credentials[] = {{"made up", madeUp}, {"missing", ""}};
    const struct {
        const char* what;
        std::string fields;
    } bodies[] = {
        // Nothing of the body is sent: a server that waited for it, or said
        // 100 Continue, would not answer 401 here.
        {"announced", "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 64\r\n"},
        {"empty", "Content-Type: application/json\r\nContent-Length: 0\r\n"},
        {"absent", ""},
    };
    // Reading to the end relies on the "Connection: close" in the head; otherwise the read would
    // wait on an open connection. A failed connect or send gives an empty string, which statusOf
    // turns into 0 and the checks below report.
    const auto ask = [port](const std::string& request) {
        const int fd = RawApi::connectFrom("127.0.0.1", port);
        if (fd < 0 || !sendAll(fd, request)) {
            if (fd >= 0)
                ::close(fd);
            return std::string();
        }
        std::string answer = RawApi::readToEnd(fd);
        ::close(fd);
        return answer;
    };
    int checked = 0;
    for (const auto& route : running.server().router().routes()) {
        std::string path;
        // A "*" stands for a variable part and is filled with a random UUID, so the path has the
        // right form but names nothing that exists.
        for (const std::string& segment : route.segments)
            path += '/' + (segment == "*" ? randomItemId() : segment);
        const std::string head = route.method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        const bool takesBody = route.method == "POST" || route.method == "PUT";
        if (route.credential == server::Credential::None) {
            // An empty body is declared so that POST and PUT are not refused with 411. The status
            // is left open, since such a route may refuse for other reasons; only the message
            // about the session must not appear.
            const std::string answer = ask(head + (takesBody ? "Content-Length: 0\r\n\r\n" : "\r\n"));
            EXPECT_GT(statusOf(answer), 0) << route.method << ' ' << path;
            EXPECT_EQ(answer.find("Anmeldung abgelaufen"), std::string::npos) << route.method << ' ' << path << ": " << answer;
            continue;
        }
        ++checked;
        for (const auto& credential : credentials) {
            for (const auto& body : bodies) {
                const std::string what = route.method + ' ' + path + ", credential " + credential.what + ", body " + body.what;
                const std::string answer = ask(head + credential.fields + body.fields + "\r\n");
                // Whose length is not told is refused for that, as any such request is.
                if (takesBody && body.fields.empty()) {
                    EXPECT_EQ(statusOf(answer), 411) << what << ": " << answer;
                    continue;
                }
                EXPECT_EQ(statusOf(answer), 401) << what << ": " << answer;
                EXPECT_NE(answer.find("Anmeldung abgelaufen"), std::string::npos) << what;
            }
        }
    }
    // Guards against passing without testing: an empty route table, or routes that lost their
    // credential, would leave the loop with little or nothing to check.
    EXPECT_GE(checked, 25) << "the routes behind a credential";
    // No request above sent a byte of body, even where 64 were announced, so the peak has to be
    // zero.
    EXPECT_EQ(running.server().bodyBytesPeak(), 0u);
}

TEST(Security, MalformedRequestsAreRefusedBeforeTheyAreRead)
{
    ServerProcess server({QStringLiteral("--max-file"), QStringLiteral("1000000")});
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const std::string auth = "Authorization: Bearer " + account.token + "\r\n";
    const std::string blobPath = "/api/v1/items/" + randomItemId() + "/blob";

    // A declared length beyond the limit is refused without sending a byte.
    EXPECT_EQ(RawApi::rawStatus(server.port(), "PUT " + blobPath + " HTTP/1.1\r\nHost: x\r\n" + auth
                                           + "Content-Length: 5000000000\r\n\r\n"),
              413);
    EXPECT_EQ(RawApi::rawStatus(server.port(), "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"),
              413);
    // Bodies must declare their length; compressed ones could grow without bound.
    EXPECT_EQ(RawApi::rawStatus(server.port(), "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"),
              411);
    {
        // No client of ours sends a body in chunks: one is refused as having
        // no length, and its chunks are never read as a next request.
        const int fd = RawApi::connectFrom("127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        // The chunk size 28 is hexadecimal for 40, the exact length of the GET request inside the
        // chunk. A server that went on reading after its refusal would find a complete second
        // request there.
        const std::string chunked = "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "28\r\nGET /api/v1/server HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n";
        ASSERT_EQ(::write(fd, chunked.data(), chunked.size()), ssize_t(chunked.size()));
        const std::string answer = RawApi::readToEnd(fd);
        ::close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 411 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Längenangabe"), std::string::npos) << answer;
        // The search starts at 1 to skip the first status line; another match would be an answer
        // to the GET inside the chunk.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    }
    EXPECT_EQ(RawApi::rawStatus(server.port(), "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
                                       "Content-Length: 4\r\n\r\nabcd"),
              415);
    EXPECT_EQ(RawApi::rawStatus(server.port(), "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"), 400);

    // In turn: valid JSON that is no object, twice; an id of the wrong type; an id too short for a
    // UUID; and bytes that are not UTF-8.
    for (const std::string& body : {std::string("null"), std::string("\"text\""), std::string("{\"accountId\": 5}"),
                                    std::string("{\"accountId\": \"5b1f\"}"), std::string("\xff\xfe")}) {
        EXPECT_EQ(api.post("/api/v1/auth/challenge", body).status, 400) << body;
    }
    EXPECT_EQ(api.get("/api/v1/nothing-here").status, 404);
    EXPECT_TRUE(api.get("/api/v1/nothing-here").json()["message"].is_string());
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).json()["revision"], 0);
    EXPECT_EQ(server.log().indexOf(QString::fromStdString(account.token)), -1) << "tokens never reach the log";
}

TEST(Security, LargeBodiesNeedASessionBeforeTheyAreRead)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const std::string blobPath = "/api/v1/items/" + randomItemId() + "/blob";
    // The hash fits no body, which does not matter: none is sent, and the refusal comes first.
    const httplib::Headers hash = {{"X-Kestrovalen-Blob-SHA256", RawApi::sha256("x")}};
    // Only the head is sent: a stranger is turned away before any body.
    EXPECT_EQ(RawApi::declaredStatus(server.port(), "PUT", blobPath, hash, 100 * 1024 * 1024), 401);
    EXPECT_EQ(RawApi::declaredStatus(server.port(), "POST", "/api/v1/shares",
                                     {{"X-Kestrovalen-Expires-Hours", "1"}, {"X-Kestrovalen-Max-Views", "1"}}, 100 * 1024 * 1024),
              401);
    // The counterpart with a session: 9 MiB, or 9437184 bytes, are read and stored on the same
    // path.
    const std::string body = randomBytes(9 * 1024 * 1024);
    const Reply accepted = api.put(blobPath, body, with(account.auth(), "X-Kestrovalen-Blob-SHA256", RawApi::sha256(body)),
                                   "application/octet-stream");
    EXPECT_EQ(accepted.status, 200);
}

// An address far longer than any route's is refused before routing, on
// every route that takes a part of its path; one just within the limit is
// routed as usual, and the server goes on serving. A body nested deeper or
// wider than any request of the API is refused before it is parsed.
TEST(Security, NoRequestStopsTheServer)
{
    ServerProcess server;
    RawApi api(server);
    const std::pair<const char*, const char*> routes[] = {
        {"DELETE", "/api/v1/account/sessions/{}"},
        {"DELETE", "/api/v1/employer/{}"},
        {"GET", "/api/v1/inbox/{}"},
        {"DELETE", "/api/v1/inbox/{}"},
        {"PUT", "/api/v1/items/{}/blob"},
        {"GET", "/api/v1/items/{}/blob"},
        {"PUT", "/api/v1/items/{}"},
        {"DELETE", "/api/v1/items/{}"},
        {"GET", "/api/v1/pairing/{}"},
        {"PUT", "/api/v1/pairing/{}"},
        {"DELETE", "/api/v1/pairing/{}"},
        {"PUT", "/api/v1/webpair/{}"},
        {"DELETE", "/api/v1/webkeys/{}"},
        {"DELETE", "/api/v1/shares/{}"},
        {"GET", "/releases/{}"},
        {"GET", "/s/{}/bundle"},
        {"GET", "/s/{}"},
    };
    // Each path needs its "{}", as replace throws when find comes back with npos. The zero length
    // keeps the PUT routes from being refused with 411 first.
    auto request = [](const char* method, std::string path, const std::string& segment) {
        path.replace(path.find("{}"), 2, segment);
        return std::string(method) + ' ' + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    };
    for (const auto& [method, path] : routes) {
        EXPECT_EQ(RawApi::rawStatus(server.port(), request(method, path, std::string(40000, 'a'))), 414) << method << ' ' << path;
        // Without a credential the usual answer is a refusal, so anything from 200 to 499 except
        // 414 counts as routed. A 0 for no answer, or a 5xx, fails.
        const int routed = RawApi::rawStatus(server.port(), request(method, path, std::string(8000, 'a')));
        EXPECT_TRUE(routed >= 200 && routed < 500 && routed != 414) << method << ' ' << path << ": " << routed;
    }
    // Gives 301 elements once the bracket is closed, in about 600 bytes. Both values are
    // well-formed and small, so it is their shape that gets them refused, with the same message as
    // broken JSON.
    std::string wide = "[0";
    for (int i = 0; i < 300; ++i)
        wide += ",0";
    for (const std::string& value : {std::string(1000, '[') + std::string(1000, ']'), wide + ']'}) {
        const Reply refused = api.post("/api/v1/auth/challenge", "{\"accountId\":" + value + "}");
        EXPECT_EQ(refused.status, 400) << value.substr(0, 4);
        EXPECT_EQ(refused.json()["message"], "Die Anfrage ist kein gültiges JSON.");
    }
    // Asked last, of the same server, to show that it outlived all the requests above.
    const Reply info = api.get("/api/v1/server");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.header("X-Content-Type-Options"), "nosniff");
}
