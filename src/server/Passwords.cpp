/*
 * Turns a password into a text that describes itself, and checks a password against such a text.
 * Both ways go through derive(): hash() joins scheme, rounds, salt and result with "$", and
 * verify() splits them again and repeats the derivation with the rounds and salt it finds there,
 * not with the constants below.
 */
#include "server/Passwords.h"

#include "kit/core/Base64.h"
#include "kit/crypto/SecretBytes.h"

#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kestrovalen::server::Passwords {

namespace {

// Applies to new hashes only, since a stored one names its own rounds. Above the 10000000 that
// verify() accepts, new hashes would never match.
constexpr int iterations = 210000;
constexpr int hashBytes = 32;
constexpr char scheme[] = "pbkdf2-sha256";

QByteArray derive(const std::string& password, const QByteArray& salt, int rounds)
{
    QByteArray out(hashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), rounds, EVP_sha256(), hashBytes, reinterpret_cast<unsigned char*>(out.data()))
        != 1)
        throw std::runtime_error("password hashing failed");
    return out;
}

} // namespace

std::string hash(const std::string& password)
{
    const QByteArray salt = secureRandomBytes(16);
    return QStringLiteral("%1$%2$%3$%4")
        .arg(QLatin1String(scheme))
        .arg(iterations)
        .arg(Base64::encode(salt), Base64::encode(derive(password, salt, iterations)))
        .toStdString();
}

bool verify(const std::string& password, const std::string& stored)
{
    const QStringList parts = QString::fromStdString(stored).split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != QLatin1String(scheme))
        return false;
    bool ok = false;
    const int rounds = parts[1].toInt(&ok);
    const auto salt = Base64::decode(parts[2]);
    const auto expected = Base64::decode(parts[3]);
    // Checked before derive(), because the stored rounds decide how long it runs, and because the
    // comparison reads hashBytes bytes from `expected`.
    if (!ok || rounds < 1 || rounds > 10000000 || !salt || !expected || expected->size() != hashBytes)
        return false;
    const QByteArray actual = derive(password, *salt, rounds);
    return CRYPTO_memcmp(actual.constData(), expected->constData(), hashBytes) == 0;
}

} // namespace kestrovalen::server::Passwords
