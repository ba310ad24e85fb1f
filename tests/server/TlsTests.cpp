#include "RawApi.h"
#include "ServedEngine.h"

#include "server/EngineCore.h"
#include "server/RunningServer.h"
#include "support/SelfSignedCertificate.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>

#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// The protocol a handshake with these client settings agrees on, or empty
// when the server refuses it; and whether the server handed out a session
// ticket.
std::string negotiated(int port, int maxVersion, const char* ciphers, bool* ticket = nullptr)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (maxVersion)
        SSL_CTX_set_max_proto_version(context, maxVersion);
    if (ciphers)
        SSL_CTX_set_cipher_list(context, ciphers);
    const int fd = RawApi::connectFrom("127.0.0.1", port);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    std::string result;
    if (SSL_connect(ssl) == 1)
        result = SSL_get_version(ssl);
    if (ticket)
        *ticket = SSL_get_session(ssl) && SSL_SESSION_has_ticket(SSL_get_session(ssl));
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(context);
    return result;
}

// Who ends a connection: the server after an answer to "Connection: close",
// or the client after a kept-alive answer, with close_notify or by hanging up.
enum class Closer { Server, ClientNotifies, ClientHangsUp };

// One request on a new connection with these client settings, resuming
// `session` when given: whether the server ended with close_notify, whether
// the session was resumed, and the session to resume next time.
struct Exchange {
    bool closeNotify = false;
    bool resumed = false;
    SSL_SESSION* session = nullptr;
};

Exchange exchange(int port, int maxVersion, SSL_SESSION* resume, Closer closer = Closer::Server)
{
    Exchange result;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(context, maxVersion);
    const int fd = RawApi::connectFrom("127.0.0.1", port);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (resume)
        SSL_set_session(ssl, resume);
    const std::string request = std::string("GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        + (closer == Closer::Server ? "Connection: close\r\n" : "") + "\r\n";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) == int(request.size())) {
        std::string answer;
        char buffer[4096];
        int n = 0;
        // Until the server closes, or the whole kept-alive answer is in.
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
            answer.append(buffer, size_t(n));
            const size_t headEnd = answer.find("\r\n\r\n");
            const size_t length = answer.find("Content-Length: ");
            if (closer != Closer::Server && headEnd != std::string::npos && length != std::string::npos
                && answer.size() >= headEnd + 4 + std::stoul(answer.substr(length + 16)))
                break;
        }
        result.closeNotify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        result.resumed = SSL_session_reused(ssl) == 1;
        result.session = SSL_get1_session(ssl);
        // Hanging up sends nothing, but keeps the session usable here.
        SSL_set_quiet_shutdown(ssl, closer == Closer::ClientHangsUp ? 1 : 0);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(context);
    return result;
}

} // namespace

// The server ends each connection with close_notify, so that a client can
// tell a whole answer from a cut one, and a returning client resumes its
// session from the server's cache, on TLS 1.3 and on TLS 1.2.
TEST(Tls, EndsWithCloseNotifyAndResumesSessions)
{
    QTemporaryDir folder;
    const QString cert = folder.filePath(QStringLiteral("cert.pem"));
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(writeSelfSigned(cert, key));
    ServerProcess server({QStringLiteral("--cert"), cert, QStringLiteral("--key"), key});
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        const Exchange first = exchange(server.port(), version, nullptr);
        EXPECT_TRUE(first.closeNotify) << version;
        ASSERT_NE(first.session, nullptr) << version;
        const Exchange second = exchange(server.port(), version, first.session);
        EXPECT_TRUE(second.resumed) << version;
        EXPECT_TRUE(second.closeNotify) << version;
        SSL_SESSION_free(first.session);
        SSL_SESSION_free(second.session);
    }
}

// A session resumes however the connection that made it ended: a client
// that closes first, with close_notify or without, returns to it as well.
TEST(Tls, SessionsResumeWhoeverClosesFirst)
{
    QTemporaryDir folder;
    const QString cert = folder.filePath(QStringLiteral("cert.pem"));
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(writeSelfSigned(cert, key));
    ServerProcess server({QStringLiteral("--cert"), cert, QStringLiteral("--key"), key});
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (const Closer closer : {Closer::ClientNotifies, Closer::ClientHangsUp}) {
            const Exchange first = exchange(server.port(), version, nullptr, closer);
            ASSERT_NE(first.session, nullptr) << version;
            const Exchange second = exchange(server.port(), version, first.session, closer);
            EXPECT_TRUE(second.resumed) << version << ' ' << int(closer);
            SSL_SESSION_free(first.session);
            SSL_SESSION_free(second.session);
        }
    }
}

// Only forward-secret AEAD suites on TLS 1.2, TLS 1.3 whenever the client
// has it, no session tickets on TLS 1.2, and browsers told to stay on HTTPS.
// The certificate is RSA, with which static-RSA key exchange would work if
// it were offered.
TEST(Tls, OffersOnlyModernSuitesAndAsksForHttps)
{
    QTemporaryDir folder;
    const QString cert = folder.filePath(QStringLiteral("cert.pem"));
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(writeSelfSigned(cert, key, true));
    ServerProcess server({QStringLiteral("--cert"), cert, QStringLiteral("--key"), key});

    EXPECT_EQ(negotiated(server.port(), 0, nullptr), "TLSv1.3");
    bool ticket = true;
    EXPECT_EQ(negotiated(server.port(), TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", &ticket), "TLSv1.2");
    EXPECT_FALSE(ticket) << "a ticket's key would outlive the session";
    EXPECT_EQ(negotiated(server.port(), TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384"), "")
        << "CBC suites are refused";
    EXPECT_EQ(negotiated(server.port(), TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384"), "")
        << "key exchange without forward secrecy is refused";

    httplib::SSLClient client("127.0.0.1", server.port());
    client.enable_server_certificate_verification(false);
    const auto info = client.Get("/api/v1/server", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get_header_value("Strict-Transport-Security"), "max-age=31536000");
    EXPECT_FALSE(info->has_header("Content-Encoding")) << "answers are never compressed";
}

TEST(Tls, ServesHttpsAndSignsInForTheHttpsOrigin)
{
    QTemporaryDir folder;
    const QString cert = folder.filePath(QStringLiteral("cert.pem"));
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(writeSelfSigned(cert, key));
    ServerProcess server({QStringLiteral("--cert"), cert, QStringLiteral("--key"), key});
    const QString https = QStringLiteral("https://127.0.0.1:%1").arg(server.port());

    httplib::SSLClient client("127.0.0.1", server.port());
    client.enable_server_certificate_verification(false);
    const auto info = client.Get("/api/v1/server");
    ASSERT_TRUE(info);
    EXPECT_EQ(json::parse(info->body)["publicUrl"], https.toStdString());
    EXPECT_FALSE(httplib::Client("127.0.0.1", server.port()).Get("/api/v1/server")) << "no plain HTTP on a TLS port";

    TestAccount account;
    ASSERT_EQ(client.Post("/api/v1/accounts", account.registration().dump(), "application/json")->status, 201);
    auto signIn = [&](const QString& origin) {
        const std::string challenge =
            json::parse(client.Post("/api/v1/auth/challenge", json {{"accountId", account.id()}}.dump(), "application/json")->body)
                .value("challenge", "");
        const json body = {{"accountId", account.id()},
                           {"challenge", challenge},
                           {"signature", account.keys.sign(QString::fromStdString(challenge), *Url::parse(origin)).toStdString()},
                           {"deviceName", "x"}};
        return client.Post("/api/v1/auth/session", body.dump(), "application/json")->status;
    };
    EXPECT_EQ(signIn(server.baseUrl()), 401) << "the http origin is another server";
    EXPECT_EQ(signIn(https), 200);
}

// A reader who takes a file over TLS slowly holds the connection's TLS state
// and one record of the file, as the server counts it, however much of the
// file it has yet to read; and the places follow from what a TLS connection
// holds at the least.
TEST(Tls, SlowReadersHoldOneRecordOfTheirFile)
{
    QTemporaryDir folder;
    const QString cert = folder.filePath(QStringLiteral("cert.pem"));
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(writeSelfSigned(cert, key));
    QFile big(folder.filePath(QStringLiteral("big")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_EQ(big.write(QByteArray(4 * 1024 * 1024, 'x')), 4 * 1024 * 1024);
    big.close();
    constexpr uint64_t memory = 64 * 1024 * 1024;
    server::RunningServer running([&](server::ServerOptions& options) {
        options.certFile = cert;
        options.keyFile = key;
        options.releasesDir = folder.path();
        options.memoryBytes = memory;
        options.writeTimeoutSeconds = 3600;
    });
    EXPECT_EQ(running.server().accounting().maxPlaces, (memory - memory / 8) / server::engine::tlsHandshakeBytes);

    constexpr int readers = 8;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    std::vector<std::pair<int, SSL*>> connections;
    for (int i = 0; i < readers; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(running.url().port()));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        const std::string request = "GET /releases/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(SSL_connect(ssl), 1);
        ASSERT_EQ(SSL_write(ssl, request.data(), int(request.size())), int(request.size()));
        connections.emplace_back(fd, ssl);
    }
    // Each has taken what the socket buffers hold, and waits with a record
    // of the file in hand.
    constexpr uint64_t record = 16 * 1024;
    // The rest: the head's buffer and the answer's own head.
    const auto holds = [](const server::HttpEngine::Accounting& a) {
        return a.places == size_t(readers) && a.connectionBytes >= readers * (server::engine::tlsConnectionBytes + record)
            && a.connectionBytes <= readers * (server::engine::tlsConnectionBytes + record + 8 * 1024);
    };
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(RawApi::answerBoundSeconds);
    while (!holds(running.server().accounting()) && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(holds(running.server().accounting())) << running.server().accounting().connectionBytes;
    for (const auto& [fd, ssl] : connections) {
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(context);
}

namespace {

// The bytes the process has allocated now, as its allocator counts them.
size_t allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A client's first flight, as an OpenSSL client writes it.
std::string clientHello()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* written = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), written);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(written, &data);
    std::string hello(data, size_t(std::max(0L, size)));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

} // namespace

// What a TLS connection costs the server, measured from its allocator, is
// at most what it counts against the memory budget, and not far less:
// while its handshake is under way (the client's first flight in, the
// server's answered), once it is done and the connection waits for a
// request, and while an answer waits for a reader who does not read. The
// places follow from the first.
TEST(Tls, AConnectionCostsWhatTheServerCounts)
{
    QTemporaryDir folder;
    const QString cert = folder.filePath(QStringLiteral("cert.pem"));
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(writeSelfSigned(cert, key));
    QFile big(folder.filePath(QStringLiteral("big")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_EQ(big.write(QByteArray(4 * 1024 * 1024, 'x')), 4 * 1024 * 1024);
    big.close();
    server::RunningServer running([&](server::ServerOptions& options) {
        options.certFile = cert;
        options.keyFile = key;
        options.releasesDir = folder.path();
        options.headTimeoutSeconds = 3600;
        options.writeTimeoutSeconds = 3600;
        options.connectionsPerAddress = 1000;
    });
    const int port = running.url().port();
    const std::string hello = clientHello();
    ASSERT_GT(hello.size(), 100u);
    constexpr size_t connections = 64;
    constexpr uint64_t record = 16 * 1024;
    using server::engine::tlsConnectionBytes;
    using server::engine::tlsHandshakeBytes;

    enum class State { Handshake, Waiting, Answer };
    struct Case {
        const char* name;
        State state;
        // What the server counts for each then, its buffers aside.
        uint64_t counted;
    };
    const Case cases[] = {
        {"handshake under way", State::Handshake, tlsHandshakeBytes},
        {"waiting for a request", State::Waiting, tlsConnectionBytes},
        {"an answer no one reads", State::Answer, tlsConnectionBytes + record},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = allocatedBytes();
        std::vector<int> open;
        for (size_t i = 0; i < connections; ++i) {
            const std::string source = "127.0.9." + std::to_string(1 + i % 200);
            const int fd = RawApi::connectFrom(source.c_str(), port);
            ASSERT_GE(fd, 0);
            open.push_back(fd);
            if (c.state == State::Handshake) {
                // The server's first flight answers the client's.
                ASSERT_TRUE(sendAll(fd, hello));
                pollfd entry {fd, POLLIN, 0};
                ASSERT_EQ(::poll(&entry, 1, RawApi::answerBoundSeconds * 1000), 1);
                continue;
            }
            // A small window keeps an answer on the server's side.
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            SSL_CTX* context = SSL_CTX_new(TLS_client_method());
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            ASSERT_EQ(SSL_connect(ssl), 1);
            const std::string request = "GET /releases/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (c.state == State::Answer)
                ASSERT_EQ(SSL_write(ssl, request.data(), int(request.size())), int(request.size()));
            // The socket stays open, the client's state goes.
            SSL_free(ssl);
            SSL_CTX_free(context);
        }
        // Once every connection is as the case says.
        const auto settled = [&](const server::HttpEngine::Accounting& a) {
            return a.places == connections && a.connectionBytes >= connections * c.counted
                && a.connectionBytes <= connections * (c.counted + 8 * 1024);
        };
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(RawApi::answerBoundSeconds);
        while (!settled(running.server().accounting()) && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto held = running.server().accounting();
        EXPECT_TRUE(settled(held)) << held.connectionBytes;
        const double counted = double(held.connectionBytes) / double(connections);
        const double measured = (double(allocatedBytes()) - double(before)) / double(connections);
        std::fprintf(stderr, "%s: %.0f bytes each, %.0f counted\n", c.name, measured, counted);
        EXPECT_LE(measured, counted) << "a connection costs more than the server counts";
        EXPECT_GE(measured, 0.75 * counted) << "the server counts far more than a connection costs";
        // The next case begins once these are gone, and their memory with
        // them.
        for (const int fd : open)
            ::close(fd);
        while (running.server().openConnections() > 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(running.server().openConnections(), 0u);
    }
}

namespace {

// A TLS client on a connection of its own, which takes its handshake as far
// as it is told.
class TlsClient {
public:
    TlsClient(const char* source, int port)
        : m_context(SSL_CTX_new(TLS_client_method()))
        , m_ssl(SSL_new(m_context))
        , m_fd(RawApi::connectFrom(source, port))
    {
        SSL_set_fd(m_ssl, m_fd);
    }
    ~TlsClient()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
        ::close(m_fd);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Sends its first flight and waits for the server's answer to it, which
    // it leaves unread: the handshake is under way, on both sides.
    bool begin()
    {
        int nothing[2];
        if (::pipe2(nothing, O_NONBLOCK) != 0)
            return false;
        // Whatever another client left in this thread's error queue would
        // read as this one's failure.
        ERR_clear_error();
        SSL_set_rfd(m_ssl, nothing[0]);
        const bool waits = SSL_connect(m_ssl) == -1 && SSL_get_error(m_ssl, -1) == SSL_ERROR_WANT_READ;
        SSL_set_rfd(m_ssl, m_fd);
        ::close(nothing[0]);
        ::close(nothing[1]);
        pollfd entry {m_fd, POLLIN, 0};
        return waits && ::poll(&entry, 1, RawApi::answerBoundSeconds * 1000) == 1;
    }

    // Ends the handshake and sends `request`: whether both went through.
    bool send(const std::string& request)
    {
        return SSL_connect(m_ssl) == 1 && SSL_write(m_ssl, request.data(), int(request.size())) == int(request.size());
    }

    // Ends the handshake: what the server says until it closes, or nothing
    // when the handshake fails.
    std::string heard()
    {
        std::string heard;
        if (SSL_connect(m_ssl) != 1)
            return heard;
        char buffer[4096];
        int n = 0;
        while ((n = SSL_read(m_ssl, buffer, sizeof buffer)) > 0)
            heard.append(buffer, size_t(n));
        return heard;
    }

private:
    SSL_CTX* m_context;
    SSL* m_ssl;
    int m_fd;
};

} // namespace

// Over TLS a connection pushed out or turned away while its handshake is
// under way, or before its client has sent a byte, is not closed unheard:
// its handshake goes on, within the short while a leaving connection has,
// and its client hears why.
TEST(Tls, ConnectionsPutOutAtTheirHandshakeHearWhy)
{
    QTemporaryDir folder;
    const QString cert = folder.filePath(QStringLiteral("cert.pem"));
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(writeSelfSigned(cert, key));
    test::FourPlaces served(cert.toStdString(), key.toStdString());
    const int port = served.port();
    ASSERT_GT(port, 0);

    enum class Holds { Nothing, Handshake, Body };
    struct Case {
        const char* name;
        // The connections that hold the places, oldest first, and how far
        // each has come.
        std::vector<const char*> holders;
        Holds holds;
        const char* newcomer;
        // What the one put out hears: the oldest holder, or for a body that
        // its address does not push out, the newcomer.
        int status;
    };
    const Case cases[] = {
        {"pushed out of its address before its first byte", {"127.0.8.1", "127.0.8.1"}, Holds::Nothing, "127.0.8.1", 503},
        {"pushed out of a full server in its handshake", {"127.0.8.2", "127.0.8.3", "127.0.8.4", "127.0.8.5"}, Holds::Handshake,
         "127.0.8.6", 503},
        {"turned away from a full address", {"127.0.8.7", "127.0.8.7"}, Holds::Body, "127.0.8.7", 429},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<TlsClient>> held;
        for (const char* source : c.holders) {
            held.push_back(std::make_unique<TlsClient>(source, port));
            // Enrolled one after the other, so that the first is the oldest.
            ASSERT_TRUE(served.shows([&](const auto& a) { return a.places == held.size(); }));
            if (c.holds == Holds::Handshake)
                ASSERT_TRUE(held.back()->begin());
            if (c.holds == Holds::Body)
                ASSERT_TRUE(held.back()->send("POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                              "Content-Length: 4096\r\n\r\n{"));
        }
        if (c.holds == Holds::Body)
            ASSERT_TRUE(served.shows([&](const auto& a) { return a.bodiesArriving == held.size(); }));
        auto newcomer = std::make_unique<TlsClient>(c.newcomer, port);
        ASSERT_TRUE(served.shows([](const auto& a) { return a.leaving == 1; }));
        const std::string heard = (c.holds == Holds::Body ? *newcomer : *held.front()).heard();
        EXPECT_EQ(statusOf(heard), c.status) << heard;
        held.clear();
        newcomer.reset();
        ASSERT_TRUE(served.shows([](const auto& a) { return a.places == 0 && a.leaving == 0; }));
    }
}
