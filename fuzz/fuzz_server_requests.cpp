// The server's request decoding against arbitrary bytes: first as a whole
// request of their own, head and all, on a connection that is half-closed
// after them; then cut at each 0xFF byte into pieces sent one at a time on
// one connection, so that pipelined heads and bodies arrive cut anywhere,
// with the engine's accounting checked after each piece and once the
// connection has ended; then as the body to every route that reads one,
// through the real routing and handlers of a server in this process, signed
// in where the route asks for it. Every answer must come and be a refusal or
// a success, never a 500.

#include "server/SyncServer.h"

#include "kit/core/Url.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace kestrovalen;
using nlohmann::json;

constexpr uint64_t bodyBudget = 16 * 1024 * 1024;

struct Target {
    const char* method;
    std::string path;
    const char* contentType;
};

class Harness {
public:
    Harness()
    {
        server::ServerOptions options;
        options.port = 0;
        options.dataDir = m_folder.path();
        options.quiet = true;
        // The fuzzer asks far more often than any client would.
        options.challengeLimit = 1000000;
        options.registrationLimit = 1000000;
        options.bodyMemoryBytes = bodyBudget;
        m_server = std::make_unique<server::SyncServer>(options);
        QString error;
        if (!m_server->bind(&error))
            std::abort();
        m_thread = std::thread([this] { m_server->run(); });
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_server->port());
        m_client->set_read_timeout(300, 0);
        m_client->set_write_timeout(300, 0);
        signIn();
    }

    ~Harness()
    {
        m_server->stop();
        m_thread.join();
    }

    // Whatever the server makes of the bytes, it must close the connection
    // once they end, answer each request it read with a refusal or a
    // success, never a server error, and go on answering (see send).
    void sendRaw(const std::string& bytes)
    {
        const int fd = connect();
        std::string answers;
        (void)sendAll(fd, bytes);
        finish(fd, answers);
    }

    // The same, a piece at a time, each given time to be taken before the
    // next: the bodies held never pass the budget, and once the connection
    // has ended nothing of it is held or open.
    void sendPieces(const std::string& bytes)
    {
        const int fd = connect();
        std::string answers;
        for (size_t at = 0; at <= bytes.size();) {
            const size_t end = std::min(bytes.find('\xff', at), bytes.size());
            if (!sendAll(fd, bytes.substr(at, end - at)))
                break;
            at = end + 1;
            collect(fd, answers, 2);
            if (m_server->bodyBytesHeld() > bodyBudget)
                std::abort();
        }
        finish(fd, answers);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_server->bodyBytesHeld() != 0 || m_server->openConnections() != 0) {
            if (std::chrono::steady_clock::now() > bound)
                std::abort();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int connect() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(m_server->port()));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::abort();
        return fd;
    }

    static bool sendAll(int fd, const std::string& bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // Reads what the server sends until it is silent for `ms`.
    static void collect(int fd, std::string& answers, int ms)
    {
        char buffer[4096];
        pollfd entry {fd, POLLIN, 0};
        while (::poll(&entry, 1, ms) > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            answers.append(buffer, size_t(n));
        }
    }

    static void finish(int fd, std::string& answers)
    {
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            answers.append(buffer, size_t(n));
        ::close(fd);
        checkAnswers(answers);
    }

    // Every status line in what came back; a HEAD answer announces a body it
    // does not send, so the next answer is looked for instead of assumed.
    static void checkAnswers(const std::string& answers)
    {
        size_t at = 0;
        while ((at = answers.find("HTTP/1.1 ", at)) != std::string::npos) {
            if (at + 12 > answers.size())
                std::abort();
            const int status = std::atoi(answers.substr(at + 9, 3).c_str());
            if (status < 100 || status >= 500)
                std::abort();
            const size_t headEnd = answers.find("\r\n\r\n", at);
            if (headEnd == std::string::npos)
                std::abort();
            size_t next = headEnd + 4;
            const size_t length = answers.find("Content-Length: ", at);
            if (length != std::string::npos && length < headEnd)
                next += std::strtoull(answers.c_str() + length + 16, nullptr, 10);
            at = answers.compare(std::min(next, answers.size()), 9, "HTTP/1.1 ") == 0 ? next : headEnd + 4;
        }
    }

    void send(const std::string& body)
    {
        const std::string item = "/" + lowerUuid(m_item).toStdString();
        const Target targets[] = {
            {"POST", "/api/v1/accounts", "application/json"},
            {"POST", "/api/v1/auth/challenge", "application/json"},
            {"POST", "/api/v1/auth/session", "application/json"},
            {"POST", "/api/v1/account/delete", "application/json"},
            {"PUT", "/api/v1/account/key", "application/json"},
            {"POST", "/api/v1/connect/token", "application/json"},
            {"POST", "/connect", "application/x-www-form-urlencoded"},
            {"POST", "/api/v1/employer/join", "application/json"},
            {"PUT", "/api/v1/items" + item, "application/json"},
            {"POST", "/api/v1/pairing", "application/json"},
            {"PUT", "/api/v1/pairing" + item, "application/json"},
            {"PUT", "/api/v1/webpair" + item, "application/json"},
        };
        const httplib::Headers headers {{"Authorization", "Bearer " + m_token}};
        for (const Target& target : targets) {
            const auto result = std::string(target.method) == "PUT"
                ? m_client->Put(target.path, headers, body, target.contentType)
                : m_client->Post(target.path, headers, body, target.contentType);
            if (!result || result->status >= 500 || result->status < 200)
                std::abort();
        }
    }

private:
    json post(const std::string& path, const json& body)
    {
        const auto result = m_client->Post(path, body.dump(), "application/json");
        if (!result || result->status >= 300)
            std::abort();
        return json::parse(result->body);
    }

    void signIn()
    {
        const RecoveryKey recoveryKey;
        const AccountKeys keys(recoveryKey);
        const std::string id = lowerUuid(keys.accountID()).toStdString();
        post("/api/v1/accounts", json {{"id", id},
                                       {"publicKey", keys.publicKeyBase64().toStdString()},
                                       {"wrappedMasterKey", keys.wrap(MasterKey()).toStdString()}});
        const std::string challenge = post("/api/v1/auth/challenge", json {{"accountId", id}})["challenge"];
        const auto origin = Url::parse(m_server->publicUrl());
        if (!origin)
            std::abort();
        const std::string signature = keys.sign(QString::fromStdString(challenge), *origin).toStdString();
        m_token = post("/api/v1/auth/session",
                       json {{"accountId", id}, {"challenge", challenge}, {"signature", signature}, {"deviceName", "Fuzz"}})
                      ["token"];
    }

    QTemporaryDir m_folder;
    std::unique_ptr<server::SyncServer> m_server;
    std::thread m_thread;
    std::unique_ptr<httplib::Client> m_client;
    std::string m_token;
    const QUuid m_item = QUuid::createUuid();
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    harness.sendRaw(bytes);
    harness.sendPieces(bytes);
    harness.send(bytes);
    return 0;
}
