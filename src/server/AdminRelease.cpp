/*
 * Publishes one release file for the application to find. The file is placed in the release
 * folder, the copy there is hashed and measured, and version, platform, hash and size are signed
 * with an Ed25519 key. The feed linux.json is written last, after the file it describes is in
 * place. Version and key are checked before the folder is touched. Bad input throws
 * std::invalid_argument, while failed writes throw std::runtime_error.
 */
#include "server/AdminRelease.h"

#include "kit/core/Base64.h"
#include "kit/core/ReleaseVersion.h"
#include "kit/crypto/Ed25519.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace kestrovalen::server::AdminRelease {

namespace {

// Part of the signed text. The feed's file name is spelled out separately in signRelease, so a
// change here has to be made there too.
constexpr const char* platform = "linux";
constexpr qint64 keyFileLimit = 16 * 1024;

std::string value(const QMap<QString, QString>& values, const char* option)
{
    const QString text = values.value(QLatin1String(option)).trimmed();
    if (text.isEmpty())
        throw std::invalid_argument(std::string(option) + " is required");
    return text.toStdString();
}

// The seed of an Ed25519 private key in a PKCS#8 PEM file, as
// "openssl genpkey -algorithm ed25519" writes it.
SymmetricKey readSeed(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > keyFileLimit)
        throw std::invalid_argument("--key must name a readable PEM file");
    QByteArray pem = file.readAll();
    // The BIO reads straight from pem's buffer without copying it, so pem must stay unchanged
    // until the key has been parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    // The parsed key no longer depends on the text, so the private key's PEM form is overwritten
    // before the checks below can throw.
    pem.fill('\0');
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        throw std::invalid_argument("--key holds no Ed25519 private key");
    SymmetricKey seed;
    size_t length = SymmetricKey::size;
    // length goes in as the buffer's capacity and comes back as the number of bytes written; both
    // must be the seed size, or part of the seed would be unset.
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 || length != SymmetricKey::size)
        throw std::invalid_argument("--key holds no Ed25519 private key");
    return seed;
}

// The same rule the server applies to the files it hands out.
bool isReleaseName(const QString& name)
{
    // The leading letter or digit excludes ".." and hidden files, and the missing '/' excludes
    // paths, so the name stays inside the release folder.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    return plain.match(name).hasMatch();
}

// QSaveFile writes to a temporary file and replaces the target on commit. A throw before that
// leaves an earlier release of the same name as it was.
void copyInto(const QString& source, const QString& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw std::invalid_argument("cannot read " + source.toStdString());
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + target.toStdString());
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        // An empty chunk before the end means a read error; without this test the loop would not
        // finish.
        if (chunk.isEmpty() || out.write(chunk) != chunk.size())
            throw std::runtime_error("cannot copy the release into the release folder");
    }
    if (!out.commit())
        throw std::runtime_error("cannot write " + target.toStdString());
}

} // namespace

// Builds the exact bytes the signature covers: a format line, platform, version, hash and size,
// each ended by a newline. Version "2.1" with 1,048,576 bytes gives the lines "linux", "2.1", the
// hex hash and "1048576" after the first. A verifier must rebuild them byte for byte, so order,
// hex case and the final newline cannot change alone.
QByteArray signedText(const QString& platformName, const QString& version, const QString& sha256, qint64 size)
{
    return QByteArrayLiteral("kestrovalen-release-v1\n") + platformName.toUtf8() + '\n' + version.toUtf8() + '\n'
        + sha256.toUtf8() + '\n' + QByteArray::number(size) + '\n';
}

void signRelease(const ServerOptions& options, const QMap<QString, QString>& values, const QStringList& positional,
                 std::FILE* out)
{
    if (positional.size() != 1)
        throw std::invalid_argument("sign-release takes one release file");
    const QString releases = QString::fromStdString(value(values, "--releases"));
    const QString version = QString::fromStdString(value(values, "--version"));
    // Only a version the application can order: one it would read as
    // another ("2.0b1" as "2.0") could never be offered, or never be left.
    if (!ReleaseVersion::publishable(version))
        throw std::invalid_argument("--version takes dot-separated numbers, optionally followed by a pre-release "
                                    "label such as -rc1");
    // Loaded before the folder is created or written, so an unusable key leaves it as it was.
    const SymmetricKey seed = readSeed(QString::fromStdString(value(values, "--key")));

    const QFileInfo source(positional.first());
    if (!source.isFile())
        throw std::invalid_argument("cannot read " + positional.first().toStdString());
    const QString name = source.fileName();
    // linux.json is reserved for the feed, which would overwrite a release of that name at the
    // end.
    if (!isReleaseName(name) || name == QLatin1String("linux.json"))
        throw std::invalid_argument("the release file needs a plain name (letters, digits, '.', '_', '-')");
    QDir folder(releases);
    if (!folder.exists() && !QDir().mkpath(releases))
        throw std::runtime_error("cannot create the release folder");
    const QString target = folder.filePath(name);
    // A file already in the release folder is signed in place, also when reached through a
    // symbolic link. If the target does not exist yet, its canonical path is empty and differs
    // from the source's, so the copy is made.
    if (QFileInfo(target).canonicalFilePath() != source.canonicalFilePath())
        copyInto(source.filePath(), target);

    QString url = values.value(QStringLiteral("--url")).trimmed();
    if (url.isEmpty()) {
        if (options.publicUrl.isEmpty())
            throw std::invalid_argument("--url or --public-url is required");
        QString base = options.publicUrl;
        // The slash is added if missing, so bases with and without one give the same address.
        if (!base.endsWith(QLatin1Char('/')))
            base += QLatin1Char('/');
        url = base + QStringLiteral("releases/") + name;
    }
    if (!QUrl(url, QUrl::StrictMode).isValid() || QUrl(url).isRelative())
        throw std::invalid_argument("--url takes an absolute address");

    // Reads the file in the release folder and not the source, so the hash describes the bytes
    // that will be handed out. The size is summed over the same chunks, which keeps the two in
    // agreement.
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + target.toStdString());
    Sha256 digest;
    qint64 size = 0;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(1 << 20);
        if (chunk.isEmpty())
            throw std::runtime_error("cannot read " + target.toStdString());
        digest.update(chunk);
        size += chunk.size();
    }
    const QString sha256 = QString::fromLatin1(digest.finish().toHex());

    const Ed25519PrivateKey key(seed);
    // Signs the same version, hash and size values that go into the feed below; a difference
    // between them would make the signature fail.
    const QByteArray signature = key.sign(signedText(QString::fromLatin1(platform), version, sha256, size));
    const nlohmann::json feed = {{"version", version.toStdString()},
                                 {"url", url.toStdString()},
                                 {"sha256", sha256.toStdString()},
                                 {"size", size},
                                 {"signature", Base64::encode(signature).toStdString()}};
    // Replaced as a whole on commit, so a reader sees the old feed or the new one and not a
    // half-written file.
    QSaveFile feedFile(folder.filePath(QStringLiteral("linux.json")));
    const QByteArray text = QByteArray::fromStdString(feed.dump(2)) + '\n';
    if (!feedFile.open(QIODevice::WriteOnly) || feedFile.write(text) != text.size() || !feedFile.commit())
        throw std::runtime_error("cannot write the release feed");
    // The printed key is the public half derived from the seed, in Base64; it is what a verifier
    // needs to check the signature.
    std::fprintf(out, "publicKey %s\nsha256 %s\nurl %s\n", qPrintable(Base64::encode(key.publicKey())),
                 qPrintable(sha256), qPrintable(url));
}

} // namespace kestrovalen::server::AdminRelease
