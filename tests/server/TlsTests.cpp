#include "RawApi.h"

#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// A throw-away self-signed certificate for 127.0.0.1, on an EC key or an
// RSA one.
bool writeSelfSigned(const QString& certPath, const QString& keyPath, bool rsa = false)
{
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    const bool signedOk = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* certFile = std::fopen(certPath.toLocal8Bit().constData(), "w");
    FILE* keyFile = std::fopen(keyPath.toLocal8Bit().constData(), "w");
    const bool written = certFile && keyFile && PEM_write_X509(certFile, cert)
        && PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (certFile)
        std::fclose(certFile);
    if (keyFile)
        std::fclose(keyFile);
    X509_free(cert);
    EVP_PKEY_free(key);
    return signedOk && written;
}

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

} // namespace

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
