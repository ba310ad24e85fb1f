// Requests, credentials, status mapping and transfer failures of the server
// client, against a scripted responder on loopback.

#include "support/ScriptedServer.h"
#include "support/TestUtil.h"

#include "kit/core/AnswerDecodingError.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerClient_p.h"
#include "kit/network/ServerError.h"
#include "kit/network/TransferError.h"

#include <QDateTime>
#include <QLocale>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

using namespace kestrovalen;
using namespace kestrovalen::test;
using Case = ServerError::Case;

namespace {

// A loopback port that nothing listens on (bound once, then released).
int closedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

constexpr char accountJson[] = R"({"id":"a","wrappedMasterKey":"w","usedBytes":1,"quotaBytes":2,"revision":3})";

} // namespace

TEST(ServerClientTransport, RequestCarriesStandardHeadersAndCredentialsAsSet)
{
    ScriptedServer server;
    ServerClient client(server.url());

    server.respond(200, accountJson);
    (void)client.account();
    RecordedRequest request = server.lastRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/account");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Kestrovalen-Linux/0.1");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_FALSE(request.hasHeader("X-Kestrovalen-User"));
    EXPECT_FALSE(request.hasHeader("Cookie"));

    client.setUserToken(QStringLiteral("user-1"));
    server.respond(200, accountJson);
    (void)client.account();
    request = server.lastRequest();
    EXPECT_EQ(request.header("X-Kestrovalen-User"), "user-1");
    EXPECT_FALSE(request.hasHeader("Authorization"));

    client.setToken(QStringLiteral("session-1"));
    server.respond(200, accountJson);
    (void)client.account();
    request = server.lastRequest();
    EXPECT_EQ(request.header("Authorization"), "Bearer session-1");
    EXPECT_EQ(request.header("X-Kestrovalen-User"), "user-1");

    client.setToken(std::nullopt);
    client.setUserToken(std::nullopt);
    EXPECT_EQ(client.userToken(), std::nullopt);
    server.respond(200, accountJson);
    (void)client.account();
    request = server.lastRequest();
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_FALSE(request.hasHeader("X-Kestrovalen-User"));
}

TEST(ServerClientTransport, PathsGoBelowTheBaseAddressPath)
{
    ScriptedServer server;
    const struct {
        QString basePath;
        std::string expected;
    } rows[] = {
        {QString(), "/api/v1/account"},
        {QStringLiteral("/"), "/api/v1/account"},
        {QStringLiteral("/vault"), "/vault/api/v1/account"},
        {QStringLiteral("/vault/"), "/vault/api/v1/account"},
    };
    for (const auto& row : rows) {
        ServerClient client(server.url(row.basePath));
        server.respond(200, accountJson);
        (void)client.account();
        EXPECT_EQ(server.lastRequest().target, row.expected) << row.basePath.toStdString();
    }
}

TEST(ServerClientTransport, QueryIsWrittenOnlyWhenGiven)
{
    ScriptedServer server;
    ServerClient client(server.url());
    server.respond(200, R"({"items":[],"latest":0,"hasMore":false})");
    (void)client.changes(0);
    EXPECT_EQ(server.lastRequest().target, "/api/v1/items?since=0");

    server.respond(200, R"({"items":[]})");
    (void)client.inbox(QStringLiteral("t"));
    EXPECT_FALSE(server.lastRequest().hasQuery);
    EXPECT_EQ(server.lastRequest().target, "/api/v1/inbox");
}

TEST(ServerClientTransport, ErrorStatusesMapToTheirCases)
{
    ScriptedServer server;
    ServerClient client(server.url());
    const std::string serverMessage = R"({"message":"Text vom Server"})";
    const struct {
        int status;
        std::string body;
        ServerError expected;
    } rows[] = {
        {401, serverMessage, ServerError(Case::unauthorized)},
        {403, serverMessage, ServerError::registrationClosed(QStringLiteral("Text vom Server"))},
        {403, "", ServerError::registrationClosed(QStringLiteral("Verboten"))},
        {404, serverMessage, ServerError(Case::notFound)},
        {409, serverMessage, ServerError(Case::conflict)},
        {410, serverMessage, ServerError(Case::gone)},
        {413, serverMessage, ServerError(Case::tooLarge)},
        {507, serverMessage, ServerError(Case::quotaExceeded)},
        {500, serverMessage, ServerError::http(500, QStringLiteral("Text vom Server"))},
        {500, R"({"message":null})", ServerError::http(500, QStringLiteral("Interner Serverfehler"))},
        {500, R"({"message":42})", ServerError::http(500, QStringLiteral("Interner Serverfehler"))},
        {500, "<html>kaputt</html>", ServerError::http(500, QStringLiteral("Interner Serverfehler"))},
        {500, R"({"message":""})", ServerError::http(500, QString())},
        {400, serverMessage, ServerError::http(400, QStringLiteral("Text vom Server"))},
        {418, "", ServerError::http(418, QStringLiteral("Ich bin eine Teekanne"))},
        {503, "", ServerError::http(503, QStringLiteral("Dienst nicht verfügbar"))},
        // Redirects are not followed: both credentials would go along.
        {302, "", ServerError::http(302, QStringLiteral("Umleitung"))},
    };
    for (const auto& row : rows) {
        ScriptedResponse response = ScriptedResponse::json(row.status, row.body);
        if (row.status == 302)
            response.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
        server.respond(response);
        const auto error = expectThrow<ServerError>([&] { (void)client.account(); });
        EXPECT_EQ(error, row.expected) << row.status << " " << row.body;
    }
    EXPECT_EQ(server.requestCount(), std::size(rows));
}

// A busy server's 429 or 503 with "Retry-After" is waited for and the
// request sent again, within bounds; beyond them, without the field or for
// another status, the refusal is reported as it came.
TEST(ServerClientTransport, WaitsAsABusyServerAsksAndThenGoesOn)
{
    const auto answer = [](int status, std::string retryAfter) {
        ScriptedResponse response = ScriptedResponse::json(status, "");
        if (!retryAfter.empty())
            response.headers = {{"Retry-After", std::move(retryAfter)}};
        return response;
    };
    const auto httpDate = [](qint64 secondsFromNow) {
        return QLocale::c()
            .toString(QDateTime::currentDateTimeUtc().addSecs(secondsFromNow), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
            .toStdString()
            + " GMT";
    };
    const struct {
        const char* name;
        std::vector<ScriptedResponse> answers; // then the account, when it is reached
        std::vector<qint64> waits; // in ms, as asked of the pause
        std::optional<int> failsWith; // the status reported
    } rows[] = {
        {"once", {answer(429, "1")}, {1000}, std::nullopt},
        {"twice, and 503", {answer(503, "2"), answer(429, "0")}, {2000, 0}, std::nullopt},
        {"a date gone by", {answer(503, httpDate(-60))}, {0}, std::nullopt},
        {"without the field", {answer(429, "")}, {}, 429},
        {"for another status", {answer(500, "1")}, {}, 500},
        {"not a wait", {answer(503, "bald")}, {}, 503},
        {"too long at once", {answer(429, "3600")}, {}, 429},
        {"a date too far", {answer(503, httpDate(3600))}, {}, 503},
        {"too long in all", {answer(429, "11"), answer(429, "11"), answer(429, "11")}, {11000, 11000}, 429},
        {"too often", std::vector<ScriptedResponse>(9, answer(503, "0")), std::vector<qint64>(8, 0), 503},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        ServerClient client(server.url());
        std::vector<qint64> waits;
        client.setPause([&](std::chrono::milliseconds wait) { waits.push_back(wait.count()); });
        for (const ScriptedResponse& response : row.answers)
            server.respond(response);
        server.respond(200, accountJson);
        if (row.failsWith) {
            const auto error = expectThrow<ServerError>([&] { (void)client.account(); });
            EXPECT_EQ(error.errorCase(), Case::http);
            EXPECT_EQ(error.number(), *row.failsWith);
            EXPECT_EQ(server.requestCount(), row.waits.size() + 1);
        } else {
            EXPECT_EQ(client.account().usedBytes, 1);
            EXPECT_EQ(server.requestCount(), row.answers.size() + 1);
        }
        EXPECT_EQ(waits, row.waits);
    }
}

namespace {

// A clock that moves only when told: by the pauses the client asks for, and
// by a stand-in server that takes its time to answer.
class VirtualTime {
public:
    void pass(std::chrono::milliseconds time)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_now += time;
    }
    [[nodiscard]] std::chrono::steady_clock::time_point now() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    void drive(ServerClient& client)
    {
        client.setPause([this](std::chrono::milliseconds wait) { pass(wait); });
        client.setClock([this] { return now(); });
    }

private:
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now;
};

} // namespace

// A server slow to refuse holds a request no longer than one that refuses at
// once: each attempt's time counts with the waits, and the request ends
// within the half minute whatever the server does.
TEST(ServerClientTransport, ARequestEndsWithinHalfAMinuteHoweverSlowlyTheServerRefuses)
{
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::chrono::milliseconds answersAfter; // each answer, on the client's clock
        int refusals; // 503 with "Retry-After: 0", then the account
        size_t attempts;
        std::optional<int> failsWith;
        std::chrono::milliseconds ends;
    } rows[] = {
        {"refused at once, then served", 0ms, 3, 4, std::nullopt, 0ms},
        {"refused slowly, then served within the half minute", 10s, 2, 3, std::nullopt, 30s},
        {"refused slowly until the half minute is gone", 10s, 100, 3, 503, 30s},
        {"one refusal nearly as long as the half minute", 28s, 100, 1, 503, 28s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server;
        ServerClient client(server.url());
        VirtualTime time;
        time.drive(client);
        int answered = 0;
        server.setHandler([&](const RecordedRequest&) {
            time.pass(row.answersAfter);
            if (answered++ == row.refusals)
                return ScriptedResponse::json(200, accountJson);
            ScriptedResponse busy = ScriptedResponse::json(503, "");
            busy.headers = {{"Retry-After", "0"}};
            return busy;
        });
        const auto start = time.now();
        if (row.failsWith)
            EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.account(); }).number(), *row.failsWith);
        else
            EXPECT_EQ(client.account().usedBytes, 1);
        EXPECT_EQ(server.requestCount(), row.attempts);
        EXPECT_EQ(time.now() - start, row.ends);
    }
}

// An attempt after a refusal is cut off where the half minute ends, and the
// refusal is what the user hears; one that carries a file keeps its own
// time-out, which the file may need.
TEST(ServerClientTransport, AnAttemptAfterARefusalEndsWithTheHalfMinuteUnlessItCarriesAFile)
{
    using namespace std::chrono_literals;
    for (const bool file : {false, true}) {
        SCOPED_TRACE(file ? "an upload" : "a request without a file");
        ScriptedServer server;
        ServerClient client(server.url(), QStringLiteral("t"));
        VirtualTime time;
        time.drive(client);
        // The second attempt has half a second left: the first took half a
        // second and asked for 29 more.
        std::promise<void> released;
        const std::shared_future<void> release = released.get_future().share();
        int answered = 0;
        server.setHandler([&, release](const RecordedRequest&) {
            if (answered++ == 0) {
                time.pass(500ms);
                ScriptedResponse busy = ScriptedResponse::json(503, "");
                busy.headers = {{"Retry-After", "29"}};
                return busy;
            }
            if (!file) {
                release.wait(); // an answer that comes only after the client gave up
                return ScriptedResponse::json(200, accountJson);
            }
            ScriptedResponse stored = ScriptedResponse::json(200,
                R"({"id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","revision":12,"blobSize":1,"deleted":false,"updatedAt":1})");
            stored.delay = 1s; // past the half minute's end, on any machine
            return stored;
        });
        if (file) {
            EXPECT_EQ(client.uploadBlob(QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00cf4fc964ff")), "x").revision,
                12);
        } else {
            const auto error = expectThrow<ServerError>([&] { (void)client.account(); });
            EXPECT_EQ(error.errorCase(), Case::http);
            EXPECT_EQ(error.number(), 503);
        }
        released.set_value();
        EXPECT_EQ(server.requestCount(), 2u);
    }
}

TEST(ServerClientTransport, MessagesReadAsTheUserSeesThem)
{
    EXPECT_STREQ(ServerError::http(500, QStringLiteral("T")).what(), "Serverfehler 500: T");
    EXPECT_STREQ(ServerError::http(500, QString()).what(), "Serverfehler 500: ");
    EXPECT_STREQ(ServerError::registrationClosed(QStringLiteral("Nur mit Einladung.")).what(), "Nur mit Einladung.");
    EXPECT_STREQ(ServerError::incompatible(2).what(), "Der Server spricht Protokoll v2. Bitte Kestrovalen aktualisieren.");
    EXPECT_STREQ(ServerError(Case::insecure).what(), "Server außerhalb dieses Computers müssen HTTPS verwenden.");
    EXPECT_STREQ(ServerError(Case::offline).what(), "Der Server ist nicht erreichbar.");
    EXPECT_NE(ServerError::http(500, QStringLiteral("a")), ServerError::http(501, QStringLiteral("a")));
}

TEST(ServerClientTransport, UnreachableServersAreOffline)
{
    const int closedPort = closedLoopbackPort();
    for (const QString& address : {QStringLiteral("http://127.0.0.1:%1").arg(closedPort),
             QStringLiteral("http://nothing.invalid")}) {
        ServerClient client{QUrl(address)};
        const auto error = expectThrow<ServerError>([&] { (void)client.account(); });
        EXPECT_EQ(error.errorCase(), Case::offline) << address.toStdString();
    }
}

TEST(ServerClientTransport, TimeOutIsOfflineAndBlobTransfersGetLonger)
{
    ScriptedServer server;
    ServerClient client(server.url());
    setTransferTimeouts(client, {std::chrono::seconds(5), std::chrono::milliseconds(500), std::chrono::milliseconds(120000)});

    ScriptedResponse slow = ScriptedResponse::json(200, accountJson);
    slow.delay = std::chrono::milliseconds(1500);
    server.respond(slow);
    EXPECT_EQ(expectThrow<ServerError>([&] { (void)client.account(); }).errorCase(), Case::offline);

    ScriptedResponse slowBlob{200, "blob", "application/octet-stream"};
    slowBlob.delay = std::chrono::milliseconds(1500);
    server.respond(slowBlob);
    EXPECT_EQ(client.downloadBlob(QUuid::createUuid(), std::nullopt), QByteArray("blob"));
}

TEST(ServerClientTransport, OtherTransferFailuresAreNotOffline)
{
    // A TLS handshake with a plain-HTTP responder fails as a transfer error.
    ScriptedServer server;
    ServerClient client(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.port())));
    expectThrow<TransferError>([&] { (void)client.account(); });
}

TEST(ServerClientTransport, AnswerThatDoesNotFitIsADecodingError)
{
    ScriptedServer server;
    ServerClient client(server.url());
    server.respond(200, R"({"id":"a","wrappedMasterKey":"w","usedBytes":1,"quotaBytes":2})");
    EXPECT_EQ(expectThrow<AnswerDecodingError>([&] { (void)client.account(); }).errorCase(),
        AnswerDecodingError::Case::keyNotFound);
    server.respond(200, "no json");
    EXPECT_EQ(expectThrow<AnswerDecodingError>([&] { (void)client.account(); }).errorCase(),
        AnswerDecodingError::Case::dataCorrupted);
    server.respond(200, R"({"id":"a","wrappedMasterKey":"w","usedBytes":"1","quotaBytes":2,"revision":3,"x":1})");
    EXPECT_EQ(expectThrow<AnswerDecodingError>([&] { (void)client.account(); }).errorCase(),
        AnswerDecodingError::Case::typeMismatch);
}

TEST(ServerClientTransport, CallsOfOneClientOverlap)
{
    // The first answer waits until the second request has arrived: a client
    // that ran one transfer at a time would never send the second, and
    // CTest's limit ends the hang. A bound of our own would fail a busy run.
    ScriptedServer server;
    ServerClient client(server.url());
    std::promise<void> secondArrived;
    auto secondFuture = secondArrived.get_future().share();
    server.setHandler([&](const RecordedRequest& request) {
        if (request.path == "/api/v1/account") {
            secondFuture.wait();
            return ScriptedResponse::json(200, accountJson);
        }
        secondArrived.set_value();
        return ScriptedResponse::json(200, R"({"items":[]})");
    });
    auto first = std::async(std::launch::async, [&] { return client.account(); });
    while (server.requestCount() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(client.inbox(QStringLiteral("t")).empty());
    EXPECT_EQ(first.get().revision, 3);
}
