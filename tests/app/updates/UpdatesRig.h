#pragma once

// A release server on loopback, a signing key and a small program to replace:
// what every updater test starts from.
#include "app/model/Updater.h"

#include "VirtualTime.h"
#include "support/ServerProcess.h"

#include "kit/core/Base64.h"
#include "kit/crypto/Ed25519.h"
#include "kit/crypto/Sha256.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrovalen::updates_test {


// Generous: only a broken machine makes a wait run out.
constexpr int networkWait = 60'000;

inline const QByteArray oldProgram = "#!/bin/sh\necho old > \"$1\"\n";
// The new program says whether it found the old one's single-instance socket
// (its second argument) still there.
inline const QByteArray newProgram
    = "#!/bin/sh\nif [ -e \"$2\" ]; then echo blocked > \"$1\"; else echo new > \"$1\"; fi\n";

inline QByteArray pemKey(const Ed25519PrivateKey& key)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), SymmetricKey::size), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!pkey || !bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, length);
}

inline void writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    file.setPermissions(permissions);
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Root writes to any folder; without the override capabilities it is bound
// by the permission bits like any user. Capabilities belong to a thread, and
// a thread starts with those of the thread that made it: given up before the
// first thread starts, they are gone for the whole process.
inline bool dropPermissionOverride()
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        const unsigned bit = 1u << (capability % 32);
        data[capability / 32].effective &= ~bit;
        data[capability / 32].permitted &= ~bit;
        data[capability / 32].inheritable &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

template<typename T> bool finish(QFuture<T> future)
{
    return QTest::qWaitFor([&] { return future.isFinished(); }, networkWait);
}

class Updates : public ::testing::Test {
protected:
    Updates()
        : settings(work.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat)
        , scheduler(&clock)
        , releases(work.filePath(QStringLiteral("releases")))
        , server({QStringLiteral("--releases"), releases})
    {
        QDir().mkpath(releases);
        QDir().mkpath(programFolder());
        writeFile(program(), oldProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(work.filePath(QStringLiteral("release.pem")), pemKey(key));
        writeFile(work.filePath(QStringLiteral("kestrovalen-new")), newProgram);
    }

    // Versions newer than this build's own, which the tests read where the
    // application reads it.
    static QString running() { return QCoreApplication::applicationVersion(); }
    static QString later(int step = 1) { return running() + QLatin1Char('.') + QString::number(step); }

    QString programFolder() const { return work.filePath(QStringLiteral("bin")); }
    QString program() const { return programFolder() + QStringLiteral("/kestrovalen"); }
    QString marker() const { return work.filePath(QStringLiteral("started")); }

    // The feed of the release server and its key, as a build names them.
    Updater::Environment environment()
    {
        Updater::Environment made;
        made.program = program();
        made.arguments = {marker()};
        made.current = running();
        made.source = {QUrl(server.baseUrl() + QStringLiteral("/api/v1/apps/linux")), key.publicKey(), true};
        made.quit = [this] { ++quits; };
        return made;
    }
    std::unique_ptr<Updater> makeUpdater() { return std::make_unique<Updater>(settings, clock, scheduler, environment()); }

    QString releaseUrl() const { return server.baseUrl() + QStringLiteral("/releases/kestrovalen-new"); }

    // Publishes the release the way an administrator does.
    void publish(const QString& version = later())
    {
        server.admin({QStringLiteral("sign-release"), QStringLiteral("--releases"), releases, QStringLiteral("--key"),
                      work.filePath(QStringLiteral("release.pem")), QStringLiteral("--version"), version,
                      QStringLiteral("--url"), releaseUrl(), work.filePath(QStringLiteral("kestrovalen-new"))});
    }

    // A feed entry written by hand, signed by `signer` over what it states.
    nlohmann::json entry(const QString& version, const QString& sha256, const Ed25519PrivateKey& signer,
                         const QString& url = {})
    {
        Updater::Release release {version, QUrl(url.isEmpty() ? releaseUrl() : url), sha256,
                                  qint64(newProgram.size()), {}};
        const QByteArray signature = signer.sign(ReleaseFeed::signedText(u"linux", release));
        return {{"version", version.toStdString()},
                {"url", release.url.toString().toStdString()},
                {"sha256", sha256.toStdString()},
                {"size", release.size},
                {"signature", Base64::encode(signature).toStdString()}};
    }
    void publishEntry(const nlohmann::json& feed)
    {
        writeFile(releases + QStringLiteral("/linux.json"), QByteArray::fromStdString(feed.dump()));
    }
    void publishByHand(const QString& version, const QString& sha256, const Ed25519PrivateKey& signer)
    {
        publish();
        publishEntry(entry(version, sha256, signer));
    }

    QTemporaryDir work;
    QSettings settings;
    test::ManualClock clock;
    test::VirtualScheduler scheduler;
    QString releases;
    test::ServerProcess server;
    Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    int quits = 0;
};

} // namespace kestrovalen::updates_test
