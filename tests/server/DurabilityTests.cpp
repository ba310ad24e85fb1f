#include "RawApi.h"

#include "server/HttpEngine.h"
#include "server/SyncServer.h"

#include <QDir>
#include <QTemporaryDir>

#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Opens a connection and sends the head and part of a blob upload, leaving
// the rest unsent; returns the socket.
int startUpload(int port, const std::string& token, const std::string& id, const std::string& bytes, size_t sent)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    const std::string head = "PUT /api/v1/items/" + id + "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token
        + "\r\nX-Kestrovalen-Blob-SHA256: " + RawApi::sha256(bytes)
        + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
    (void)!::write(fd, head.data(), head.size());
    (void)!::write(fd, bytes.data(), sent);
    return fd;
}

} // namespace

TEST(Durability, KilledMidUploadLosesNothingAcknowledged)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());

    std::map<std::string, std::string> acknowledged;
    for (int i = 0; i < 20; ++i) {
        const std::string id = randomItemId();
        const std::string bytes = randomBytes(1000 + i * 997);
        ASSERT_EQ(api.putBlob(account.token, id, bytes).status, 200);
        ASSERT_EQ(api.put("/api/v1/items/" + id, json {{"meta", "m" + std::to_string(i)}, {"baseRevision", 2 * i + 1}},
                          account.auth())
                      .status,
                  200);
        acknowledged[id] = bytes;
    }
    // One item replaced, one deleted: their old files must stay gone.
    const std::string replaced = acknowledged.begin()->first;
    acknowledged[replaced] = randomBytes(300);
    const Reply replacing = api.putBlob(account.token, replaced, acknowledged[replaced]);
    ASSERT_EQ(replacing.status, 200);
    ASSERT_EQ(api.put("/api/v1/items/" + replaced, json {{"meta", "neu"}, {"baseRevision", replacing.json()["revision"]}},
                      account.auth())
                  .status,
              200);
    const std::string removed = std::next(acknowledged.begin())->first;
    ASSERT_EQ(api.del("/api/v1/items/" + removed, account.auth()).status, 200);
    acknowledged.erase(removed);

    const std::string unfinished = randomItemId();
    const std::string big = randomBytes(4 * 1024 * 1024);
    const int socket = startUpload(server.port(), account.token, unfinished, big, big.size() / 2);
    ASSERT_GE(socket, 0);
    ::usleep(200 * 1000);
    server.kill();
    ::close(socket);

    server.restart();
    RawApi again(server);
    const json page = again.get("/api/v1/items?since=0", account.auth()).json();
    ASSERT_FALSE(page.is_discarded());
    EXPECT_EQ(page["latest"], 43);
    size_t live = 0;
    for (const auto& item : page["items"]) {
        const std::string id = item["id"];
        EXPECT_NE(id, unfinished);
        if (item["deleted"] == true) {
            EXPECT_EQ(id, removed);
            continue;
        }
        ++live;
        ASSERT_TRUE(acknowledged.count(id)) << id;
        EXPECT_EQ(item["blobHash"], RawApi::sha256(acknowledged[id]));
        const Reply blob = again.get("/api/v1/items/" + id + "/blob", account.auth());
        EXPECT_TRUE(blob.body == acknowledged[id]) << id;
    }
    EXPECT_EQ(live, acknowledged.size());
    // Exactly one file per live item: no leftovers of the cut upload or of
    // replaced and deleted items.
    EXPECT_EQ(blobFiles(server), int(acknowledged.size()));

    // Revisions go on from where they stood.
    EXPECT_EQ(again.putBlob(account.token, unfinished, "late").json()["revision"], 44);
}

// A stop that comes while the server is still starting (a quick SIGTERM
// after "Listening") must still end its run.
TEST(ServerStop, AStopBeforeTheAcceptLoopStartsEndsTheRun)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    const auto options = server::ServerOptions::parse(
        {QStringLiteral("kestrovalen-server"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
            QStringLiteral("--data"), dir.path()},
        &error);
    ASSERT_TRUE(options) << error.toStdString();
    server::SyncServer server(*options);
    ASSERT_TRUE(server.bind(&error)) << error.toStdString();
    server.stop();
    server.run();
}

// A halt that cuts a connection while its request is still being worked on
// ends the run once that work is done; what the late answer leaves behind
// must not hold the run until the last resort stops it.
TEST(ServerStop, ARequestCutByTheHaltDoesNotHoldUpItsEnd)
{
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    server::Router router;
    router.route("GET", "/slow", server::Credential::None, [&entered, released](const server::Request&, server::Response& response) {
        entered.set_value();
        released.wait();
        response.status = 200;
        response.setContent("late", "text/plain");
    });
    server::HttpEngine::Limits limits;
    limits.haltGraceMs = 1;
    limits.haltLastResortMs = 5 * 60 * 1000;
    server::HttpEngine::Service service;
    service.screen = [](const server::Request&, server::Response&) { return true; };
    service.router = &router;
    service.fallback = [](const server::Request&, server::Response&) {};
    server::HttpEngine engine(limits, service);
    const int port = engine.bindTo("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::future<bool> served = std::async(std::launch::async, [&engine] { return engine.serve(); });

    const int fd = RawApi::connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    entered.get_future().wait();
    engine.halt();
    EXPECT_EQ(RawApi::readToEnd(fd), "") << "the grace is over and the connection cut";
    ::close(fd);
    release.set_value();
    EXPECT_TRUE(served.get()) << "the run ended by itself, not by the last resort";
}
