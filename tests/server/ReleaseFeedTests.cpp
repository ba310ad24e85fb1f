/*
 * Runs the real server with a releases folder and checks what it hands out under
 * /api/v1/apps/linux and /releases/. The first test fills the folder by hand; the other two let
 * the admin command sign-release publish into it and read the entry back over HTTP. Input files
 * are written and closed before the server starts, and a RawApi is then bound to its port. An
 * admin call that throws counts as a refusal, after which the feed must still show the entry
 * published last.
 */
#include "RawApi.h"

#include <QFile>
#include <QTemporaryDir>

#include "kit/crypto/Ed25519.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

TEST(ReleaseFeed, ServesTheFeedAndPlainFilesOfItsFolderOnly)
{
    QTemporaryDir releases;
    const QByteArray archive = secureRandomBytes(5000);
    const json release = {{"version", "0.2"},
                          {"url", "https://example.org/releases/kestrovalen-0.2.tar"},
                          {"sha256", Sha256::hex(archive).toStdString()},
                          {"size", archive.size()}};
    // A failed ASSERT_TRUE leaves only this lambda, not the test. The QFile closes at the end of
    // each call, so the bytes are written out before the server starts.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(releases.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("linux.json", QByteArray::fromStdString(release.dump()));
    write("kestrovalen-0.2.tar", archive);
    write(".hidden", "x");
    // The link lies in the folder but its target does not, so the 404 below shows that links are
    // not followed.
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), releases.filePath(QStringLiteral("link"))));

    ServerProcess server({QStringLiteral("--releases"), releases.path()});
    RawApi api(server);
    const Reply feed = api.get("/api/v1/apps/linux");
    ASSERT_EQ(feed.status, 200);
    EXPECT_EQ(feed.json(), release);
    const Reply file = api.get("/releases/kestrovalen-0.2.tar");
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(QByteArray::fromStdString(file.body), archive);
    // Decoded, the third path reads ../data/server.sqlite and would lead out of the folder. Each
    // of the four gets the same 404, whether the file is missing or merely withheld.
    for (const char* path : {"/releases/link", "/releases/.hidden", "/releases/..%2Fdata%2Fserver.sqlite", "/releases/missing"})
        EXPECT_EQ(api.get(path).status, 404) << path;

    // Without --releases there is no feed, and the route answers 404 rather than an empty entry.
    ServerProcess without;
    EXPECT_EQ(RawApi(without).get("/api/v1/apps/linux").status, 404);
}

namespace {

// A fresh Ed25519 key as a PKCS#8 PEM file, as "openssl genpkey" writes it.
QByteArray pemKey(const Ed25519PrivateKey& key)
{
    // The length must match the seed: OpenSSL takes exactly 32 bytes for a raw Ed25519 key and
    // otherwise returns null, which ends in the empty result below.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), SymmetricKey::size), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!pkey || !bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    // The pointer leads into the BIO's own memory, so the bytes are copied into the QByteArray
    // before the BIO is freed on return.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, length);
}

} // namespace

TEST(ReleaseFeed, SignReleasePublishesASignedFeedEntry)
{
    QTemporaryDir work;
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    const QString keyPath = work.filePath(QStringLiteral("release.pem"));
    {
        QFile file(keyPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pemKey(key));
    }
    const QByteArray program = secureRandomBytes(3000);
    const QString programPath = work.filePath(QStringLiteral("kestrovalen-0.3"));
    {
        QFile file(programPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(program);
    }
    const QString releases = work.filePath(QStringLiteral("releases"));
    // Started before anything is published: the entry signed next has to appear in the feed
    // without the test restarting the server.
    ServerProcess server({QStringLiteral("--releases"), releases});
    const QString printed = server.admin({QStringLiteral("sign-release"), QStringLiteral("--releases"), releases,
                                          QStringLiteral("--key"), keyPath, QStringLiteral("--version"),
                                          QStringLiteral("0.3"), QStringLiteral("--url"),
                                          server.baseUrl() + QStringLiteral("/releases/kestrovalen-0.3"), programPath});
    EXPECT_TRUE(printed.contains(QStringLiteral("publicKey ") + Base64::encode(key.publicKey()))) << printed.toStdString();

    RawApi api(server);
    const Reply feed = api.get("/api/v1/apps/linux");
    ASSERT_EQ(feed.status, 200);
    const json entry = feed.json();
    const std::string sha = Sha256::hex(program).toStdString();
    EXPECT_EQ(entry.at("version"), "0.3");
    EXPECT_EQ(entry.at("sha256"), sha);
    EXPECT_EQ(entry.at("size"), program.size());
    const auto signature = Base64::decode(QString::fromStdString(entry.at("signature").get<std::string>()));
    ASSERT_TRUE(signature);
    // The signed text is rebuilt by hand: a format tag, the platform, the version, the hash in hex
    // and the size, each ended by a newline. The literal 3000 is the size of the random program
    // above, so the two change together.
    const QByteArray text = "kestrovalen-release-v1\nlinux\n0.3\n" + QByteArray::fromStdString(sha) + "\n3000\n";
    EXPECT_TRUE(Ed25519::verify(key.publicKey(), text, *signature));
    const Reply file = api.get("/releases/kestrovalen-0.3");
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(QByteArray::fromStdString(file.body), program);

    // A version that could name a path and a key that is no Ed25519 key are refused.
    EXPECT_ANY_THROW(server.admin({QStringLiteral("sign-release"), QStringLiteral("--releases"), releases,
                                   QStringLiteral("--key"), keyPath, QStringLiteral("--version"),
                                   QStringLiteral("../0.4"), QStringLiteral("--url"), QStringLiteral("https://x/y"),
                                   programPath}));
    // The program file is passed as the key here: 3000 random bytes instead of a PEM key.
    EXPECT_ANY_THROW(server.admin({QStringLiteral("sign-release"), QStringLiteral("--releases"), releases,
                                   QStringLiteral("--key"), programPath, QStringLiteral("--version"),
                                   QStringLiteral("0.4"), QStringLiteral("--url"), QStringLiteral("https://x/y"),
                                   programPath}));
    EXPECT_EQ(api.get("/api/v1/apps/linux").json().at("version"), "0.3");
}

// Only what the application can order is published: a version it would read
// as another ("2.0b1" as "2.0") could never be offered or never be left.
TEST(ReleaseFeed, SignReleaseTakesOnlyVersionsTheApplicationOrders)
{
    QTemporaryDir work;
    const QString keyPath = work.filePath(QStringLiteral("release.pem"));
    const QString programPath = work.filePath(QStringLiteral("kestrovalen"));
    for (const auto& [path, bytes] : {std::pair {keyPath, pemKey(Ed25519PrivateKey::generate())},
                                      std::pair {programPath, QByteArray("#!/bin/sh\n")}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    const QString releases = work.filePath(QStringLiteral("releases"));
    ServerProcess server({QStringLiteral("--releases"), releases});
    RawApi api(server);
    auto sign = [&](const QString& version) {
        server.admin({QStringLiteral("sign-release"), QStringLiteral("--releases"), releases, QStringLiteral("--key"),
                      keyPath, QStringLiteral("--version"), version, QStringLiteral("--url"),
                      QStringLiteral("https://updates.example/kestrovalen"), programPath});
    };

    struct Row {
        const char* version;
        bool taken;
    };
    // The first row has to be a taken one, since a refused row is checked against an entry already
    // in the feed. Versions need not rise: 2.1-beta.2 is taken after 10.4.1. The row of twenty
    // nines is past the largest 64-bit number.
    const Row rows[] = {
        {"2.0-rc1", true}, {"2.0", true}, {"10.4.1", true}, {"2.1-beta.2", true}, {"2024.01", true},
        {"2.0b1", false}, {"2.0-", false}, {"2.0-rc_1", false}, {"2.0-rc..1", false}, {"1.-1", false},
        {"+3", false}, {"1..2", false}, {".2", false}, {"2.", false}, {"v2.0", false}, {"2.0 rc1", false},
        {"2.0+build5", false}, {"99999999999999999999", false}, {"../0.4", false},
    };
    std::string published;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        if (row.taken) {
            ASSERT_NO_THROW(sign(QString::fromLatin1(row.version)));
            published = row.version;
        } else {
            EXPECT_ANY_THROW(sign(QString::fromLatin1(row.version)));
        }
        // A refused row leaves the variable as it was, so this also shows that the refusal did not
        // touch the feed: from 2.0b1 on it stays at 2024.01.
        EXPECT_EQ(api.get("/api/v1/apps/linux").json().at("version"), published);
    }
    // Three parts of 18 digits, one of 7 and three dots make 64 characters, the longest version
    // taken. One more digit makes 65 and is refused, though the last part then has only 8 digits.
    const QString longest = QStringLiteral("111111111111111111.222222222222222222.333333333333333333.4444444");
    ASSERT_EQ(longest.size(), 64);
    EXPECT_NO_THROW(sign(longest));
    EXPECT_ANY_THROW(sign(longest + QLatin1Char('4')));
}
