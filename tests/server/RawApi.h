#pragma once

// Speaks the server's HTTP API byte for byte, as a client, a browser or an
// employer would, for tests of the real server over loopback.

#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"
#include "support/ServerProcess.h"

#include "server/Database.h"

#include "kit/core/Base64.h"
#include "kit/core/Url.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256.h"

#include <QDirIterator>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace kestrovalen::test {

using nlohmann::json;

struct Reply {
    int status = 0; // 0 when no answer came
    std::string body;
    httplib::Headers headers;

    [[nodiscard]] nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    [[nodiscard]] std::string header(const char* name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline httplib::Headers bearer(const std::string& token)
{
    return {{"Authorization", "Bearer " + token}};
}

inline httplib::Headers with(httplib::Headers headers, const std::string& name, const std::string& value)
{
    headers.emplace(name, value);
    return headers;
}

class RawApi {
public:
    explicit RawApi(const ServerProcess& server)
        : RawApi(server.port())
    {
    }

    explicit RawApi(int port)
        : m_client("127.0.0.1", port)
    {
        // Bounded well within the test's own limit, so that a server that
        // stops answering fails the test instead of hanging it.
        m_client.set_connection_timeout(answerBoundSeconds, 0);
        m_client.set_read_timeout(answerBoundSeconds, 0);
        m_client.set_write_timeout(answerBoundSeconds, 0);
        // A refused upload may close the connection under the writer.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Sends the bytes as they are on a new connection and returns the status
    // of the first answer (0 for none).
    static int rawStatus(int port, const std::string& request)
    {
        const int fd = connectFrom("127.0.0.1", port);
        if (fd < 0)
            return 0;
        (void)!::write(fd, request.data(), request.size());
        char buffer[256] = {};
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        const std::string answer(buffer, n > 0 ? size_t(n) : 0);
        return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
    }

    // A connection from the given loopback address (any of 127.0.0.0/8), so
    // that one test can stand for clients on several addresses; -1 when it
    // cannot connect.
    static int connectFrom(const char* source, int port) { return test::connectFrom(source, port, answerBoundSeconds); }

    // The longest any raw exchange waits for the server: far beyond any
    // answer on a busy machine, far below the test's own limit.
    static constexpr int answerBoundSeconds = 120;

    // Everything the server sends on the connection until it closes it.
    static std::string readToEnd(int fd)
    {
        std::string answer;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            answer.append(buffer, size_t(n));
        return answer;
    }

    // The status of a request that declares a body of `length` bytes but
    // sends none of it.
    static int declaredStatus(int port, const char* method, const std::string& path, const httplib::Headers& headers,
                              size_t length)
    {
        std::string request = std::string(method) + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& [name, value] : headers)
            request += name + ": " + value + "\r\n";
        request += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
        return rawStatus(port, request);
    }

    Reply get(const std::string& path, const httplib::Headers& headers = {})
    {
        return reply(m_client.Get(path.c_str(), headers));
    }
    Reply head(const std::string& path, const httplib::Headers& headers = {})
    {
        return reply(m_client.Head(path.c_str(), headers));
    }
    Reply del(const std::string& path, const httplib::Headers& headers = {})
    {
        return reply(m_client.Delete(path.c_str(), headers));
    }
    Reply post(const std::string& path, const std::string& body, const httplib::Headers& headers = {},
               const char* type = "application/json")
    {
        return reply(m_client.Post(path.c_str(), headers, body, type));
    }
    Reply put(const std::string& path, const std::string& body, const httplib::Headers& headers = {},
              const char* type = "application/json")
    {
        return reply(m_client.Put(path.c_str(), headers, body, type));
    }
    Reply post(const std::string& path, const json& body, const httplib::Headers& headers = {})
    {
        return post(path, body.dump(), headers);
    }
    Reply put(const std::string& path, const json& body, const httplib::Headers& headers = {})
    {
        return put(path, body.dump(), headers);
    }

    // A blob upload with its hash header.
    Reply putBlob(const std::string& token, const std::string& id, const std::string& bytes)
    {
        return put("/api/v1/items/" + id + "/blob", bytes, with(bearer(token), "X-Kestrovalen-Blob-SHA256", sha256(bytes)),
                   "application/octet-stream");
    }

    static std::string sha256(const std::string& bytes)
    {
        return Sha256::hex(QByteArrayView(bytes.data(), qsizetype(bytes.size()))).toStdString();
    }

private:
    static Reply reply(const httplib::Result& result)
    {
        if (!result)
            return Reply {};
        return Reply {result->status, result->body, result->headers};
    }

    httplib::Client m_client;
};

// An archive account of the client side: its keys and, once signed in, the
// session token.
struct TestAccount {
    RecoveryKey recoveryKey;
    AccountKeys keys {recoveryKey};
    std::string wrappedMasterKey = keys.wrap(MasterKey()).toStdString();
    std::string token;

    [[nodiscard]] std::string id() const { return lowerUuid(keys.accountID()).toStdString(); }

    [[nodiscard]] json registration() const
    {
        return json {{"id", id()},
                     {"publicKey", keys.publicKeyBase64().toStdString()},
                     {"wrappedMasterKey", wrappedMasterKey}};
    }

    // A fresh challenge for this account and its signature for the origin.
    std::pair<std::string, std::string> signedChallenge(RawApi& api, const QString& serverUrl) const
    {
        const Reply challenge = api.post("/api/v1/auth/challenge", json {{"accountId", id()}});
        EXPECT_EQ(challenge.status, 200) << challenge.body;
        const std::string text = challenge.json().value("challenge", "");
        return {text, keys.sign(QString::fromStdString(text), *Url::parse(serverUrl)).toStdString()};
    }

    // The registration with a proof of the key, as the application sends it.
    [[nodiscard]] json provenRegistration(RawApi& api, const QString& serverUrl) const
    {
        json body = registration();
        const auto [challenge, signature] = signedChallenge(api, serverUrl);
        body["challenge"] = challenge;
        body["signature"] = signature;
        return body;
    }

    // Registers and signs in; fails the test on any refusal.
    void create(RawApi& api, const QString& serverUrl, const httplib::Headers& headers = {})
    {
        const Reply created = api.post("/api/v1/accounts", registration(), headers);
        ASSERT_EQ(created.status, 201) << created.body;
        signIn(api, serverUrl);
    }

    void signIn(RawApi& api, const QString& serverUrl, const std::string& deviceName = "Testgerät")
    {
        const auto [challenge, signature] = signedChallenge(api, serverUrl);
        const Reply session = api.post("/api/v1/auth/session", json {{"accountId", id()},
                                                                     {"challenge", challenge},
                                                                     {"signature", signature},
                                                                     {"deviceName", deviceName}});
        ASSERT_EQ(session.status, 200) << session.body;
        token = session.json().value("token", "");
    }

    [[nodiscard]] httplib::Headers auth() const { return bearer(token); }
};

// Changes the stored data behind the server's back (to age a session or a
// link): stops the server, runs the SQL, starts it again.
inline void editDatabase(ServerProcess& server, const char* sql)
{
    server.stop();
    {
        server::Database db(server.dataDir() + QStringLiteral("/server.sqlite"));
        db.execute(sql);
    }
    server.restart();
}

// The files the server keeps below its data folder's blob store.
inline int blobFiles(const ServerProcess& server)
{
    int count = 0;
    QDirIterator it(server.dataDir() + QStringLiteral("/blobs"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// The status code of a raw answer, 0 if it is none.
inline int statusOf(const std::string& answer)
{
    return answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

// How often the share link was viewed, -1 if the account has no such link.
inline int64_t views(RawApi& api, const TestAccount& account, const std::string& id)
{
    const nlohmann::json links = api.get("/api/v1/shares", account.auth()).json();
    for (const auto& link : links["shares"]) {
        if (link["id"] == id)
            return link["views"];
    }
    return -1;
}

inline std::string randomItemId()
{
    return lowerUuid(QUuid::createUuid()).toStdString();
}

inline std::string randomBytes(int count)
{
    return secureRandomBytes(count).toStdString();
}

} // namespace kestrovalen::test
