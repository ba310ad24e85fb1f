#pragma once

// Whole requests to a server over loopback from a chosen source address, in
// the clear or over TLS, for benchmarks that must reach a server whose
// certificate no client here trusts, and the owner of an account at work
// through them.
#include "Background.h"
#include "Loopback.h"

#include "kit/core/Url.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256.h"

#include <QUuid>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kestrovalen::bench {

class Wire {
public:
    struct Connection {
        int fd = -1;
        SSL* ssl = nullptr;
        explicit operator bool() const { return fd >= 0; }
    };
    struct Answer {
        int status = 0; // 0 for none within ten seconds
        std::string body;
    };

    Wire(int port, bool tls)
        : m_port(port)
        , m_context(tls ? SSL_CTX_new(TLS_client_method()) : nullptr)
    {
    }
    ~Wire() { SSL_CTX_free(m_context); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    [[nodiscard]] bool tls() const { return m_context != nullptr; }
    [[nodiscard]] std::string origin() const
    {
        return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
    }

    // A connection from `source` that has sent `request` (its handshake
    // done first over TLS); none when it could not.
    [[nodiscard]] Connection open(const std::string& source, const std::string& request, int receiveBuffer = 0) const
    {
        Connection connection;
        connection.fd = connectFrom(source, m_port, receiveBuffer);
        if (connection.fd < 0)
            return connection;
        const timeval limit {10, 0};
        ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        bool sent = false;
        if (m_context) {
            connection.ssl = SSL_new(m_context);
            SSL_set_fd(connection.ssl, connection.fd);
            sent = SSL_connect(connection.ssl) == 1
                && (request.empty() || SSL_write(connection.ssl, request.data(), int(request.size())) == int(request.size()));
        } else {
            sent = sendAll(connection.fd, request.data(), request.size());
        }
        if (!sent)
            close(connection);
        return connection;
    }

    // Reads what comes on the connection until it ends; its status and body.
    Answer finish(Connection& connection) const
    {
        std::string answer;
        char buffer[16 * 1024];
        for (;;) {
            const int got = connection.ssl ? SSL_read(connection.ssl, buffer, sizeof buffer)
                                           : int(::recv(connection.fd, buffer, sizeof buffer, 0));
            if (got <= 0)
                break;
            answer.append(buffer, size_t(got));
        }
        close(connection);
        Answer result;
        if (answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0)
            result.status = std::atoi(answer.c_str() + 9);
        const size_t body = answer.find("\r\n\r\n");
        if (body != std::string::npos)
            result.body = answer.substr(body + 4);
        return result;
    }

    Answer exchange(const std::string& source, const std::string& request) const
    {
        Connection connection = open(source, request);
        return connection ? finish(connection) : Answer {};
    }

    static void close(Connection& connection)
    {
        if (connection.ssl)
            SSL_free(connection.ssl);
        if (connection.fd >= 0)
            ::close(connection.fd);
        connection = Connection {};
    }

private:
    const int m_port;
    SSL_CTX* const m_context;
};

// One request's text: the method, path, extra header lines and a body.
inline std::string requestText(const std::string& method, const std::string& path, const std::string& headers,
                               const std::string& body = {})
{
    return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers
        + (body.empty() && method == "GET" ? std::string() : "Content-Length: " + std::to_string(body.size()) + "\r\n")
        + "\r\n" + body;
}

// An account's device on the server, registered and signed in over the wire.
struct WireAccount {
    RecoveryKey recoveryKey;
    AccountKeys keys {recoveryKey};
    std::string token;

    [[nodiscard]] std::string id() const { return lowerUuid(keys.accountID()).toStdString(); }
    [[nodiscard]] std::string auth() const { return "Authorization: Bearer " + token + "\r\n"; }

    // Registers the account; false when the server refused.
    bool join(const Wire& wire, const std::string& source)
    {
        const nlohmann::json registration = {{"id", id()},
                                             {"publicKey", keys.publicKeyBase64().toStdString()},
                                             {"wrappedMasterKey", keys.wrap(MasterKey()).toStdString()}};
        const std::string json = "Content-Type: application/json\r\n";
        return wire.exchange(source, requestText("POST", "/api/v1/accounts", json, registration.dump())).status == 201
            && signIn(wire, source) == 200;
    }

    // Signs in as a device does: a challenge, then the signed session; the
    // first status that is not a success, or the last.
    int signIn(const Wire& wire, const std::string& source)
    {
        const std::string json = "Content-Type: application/json\r\n";
        const auto challenge
            = wire.exchange(source, requestText("POST", "/api/v1/auth/challenge", json, nlohmann::json {{"accountId", id()}}.dump()));
        if (challenge.status != 200)
            return challenge.status;
        const std::string text = nlohmann::json::parse(challenge.body, nullptr, false).value("challenge", "");
        const nlohmann::json body = {{"accountId", id()},
                                     {"challenge", text},
                                     {"signature", keys.sign(QString::fromStdString(text), *Url::parse(QString::fromStdString(wire.origin())))
                                                       .toStdString()},
                                     {"deviceName", "Bench"}};
        const auto session = wire.exchange(source, requestText("POST", "/api/v1/auth/session", json, body.dump()));
        if (session.status == 200)
            token = nlohmann::json::parse(session.body, nullptr, false).value("token", "");
        return session.status;
    }
};

// The owner at work from an address of its own: signs in, sends a small
// description, uploads a small file, in turn, every 200 ms, each on a
// connection of its own. Counts what was answered, and how.
class WireOwner {
public:
    WireOwner(const Wire& wire, WireAccount& account, std::string source)
        : m_wire(wire)
        , m_account(account)
        , m_source(std::move(source))
    {
    }

    [[nodiscard]] int tried() const { return m_tried; }
    [[nodiscard]] int answered() const { return m_answered; }
    // Statuses other than success, with how often each came (0: none).
    [[nodiscard]] std::map<int, int> refusals() const
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_refusals;
    }

private:
    void run(const std::atomic<bool>& stop)
    {
        const std::string file = secureRandomBytes(64 * 1024).toStdString();
        const std::string hash = Sha256::hex(QByteArrayView(file.data(), qsizetype(file.size()))).toStdString();
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; !stop; ++n) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(200);
            ++m_tried;
            const std::string item = "/api/v1/items/" + lowerUuid(QUuid::createUuid()).toStdString();
            int status = 0;
            switch (n % 3) {
            case 0: status = m_account.signIn(m_wire, m_source); break;
            case 1:
                status = m_wire
                             .exchange(m_source, requestText("PUT", item, m_account.auth() + "Content-Type: application/json\r\n",
                                                             R"({"meta":"bWV0YQ==","baseRevision":0})"))
                             .status;
                break;
            default:
                status = m_wire
                             .exchange(m_source, requestText("PUT", item + "/blob",
                                                             m_account.auth() + "Content-Type: application/octet-stream\r\n"
                                                                 + "X-Kestrovalen-Blob-SHA256: " + hash + "\r\n",
                                                             file))
                             .status;
                break;
            }
            if (status >= 200 && status < 300) {
                ++m_answered;
            } else {
                const std::lock_guard<std::mutex> guard(m_mutex);
                ++m_refusals[status];
            }
        }
    }

    const Wire& m_wire;
    WireAccount& m_account;
    const std::string m_source;
    std::atomic<int> m_tried {0};
    std::atomic<int> m_answered {0};
    mutable std::mutex m_mutex;
    std::map<int, int> m_refusals;
    Background m_work {[this](const std::atomic<bool>& stop) { run(stop); }};
};

} // namespace kestrovalen::bench
