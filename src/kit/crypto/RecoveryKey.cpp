/*
 * Creates a recovery key, writes it out for people and reads it back. displayed() encodes the 32
 * key bytes and a 3-byte checksum as Base32; fromDisplayed() reverses that and accepts the key
 * only if the recomputed checksum agrees. checkCode() is independent of the key and shortens a
 * labelled hash for comparison by eye.
 */
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/WipedBytes.h"

#include "kit/crypto/Base32.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKeyError.h"
#include "kit/crypto/Sha256.h"

#include <QStringList>

namespace kestrovalen {

namespace {

// Three bytes let a random mistake through about once in 16.7 million (2^24) tries.
QByteArray checksum(const SymmetricKey& key)
{
    Sha256 sha;
    sha.update(labels::recoveryChecksum);
    sha.update(key.view());
    return sha.finish().left(3);
}

} // namespace

RecoveryKeyError::RecoveryKeyError(Case errorCase, QString character, QString message)
    : TypedError(std::move(message))
    , m_case(errorCase)
    , m_character(std::move(character))
{
}

RecoveryKeyError RecoveryKeyError::invalidCharacter(const QString& character)
{
    return RecoveryKeyError(Case::invalidCharacter, character,
                            QStringLiteral("„%1“ kommt in einem Notfallschlüssel nicht vor.").arg(character));
}

RecoveryKeyError RecoveryKeyError::invalidLength()
{
    return RecoveryKeyError(Case::invalidLength, {},
                            QStringLiteral("Der Notfallschlüssel ist unvollständig. Er hat 14 Blöcke mit je 4 Zeichen."));
}

RecoveryKeyError RecoveryKeyError::checksumMismatch()
{
    return RecoveryKeyError(Case::checksumMismatch, {}, QStringLiteral("Der Notfallschlüssel enthält einen Tippfehler."));
}

RecoveryKey::RecoveryKey()
    : m_key(SymmetricKey::random())
{
}

RecoveryKey::RecoveryKey(QByteArrayView bytes)
{
    if (!SymmetricKey::fromBytes(bytes, &m_key))
        throw RecoveryKeyError::invalidLength();
}

RecoveryKey RecoveryKey::fromDisplayed(QStringView text)
{
    QByteArray decoded = Base32::decode(text);
    // 14 blocks of 4 characters at 5 bits each are 280 bits, or 35 bytes: 32 of key and 3 of
    // checksum. Checking here also keeps first(32) within bounds.
    if (decoded.size() != 35) {
        secureWipe(decoded);
        throw RecoveryKeyError::invalidLength();
    }
    RecoveryKey key(QByteArrayView(decoded).first(32));
    // The result is kept in a variable so that the decoded secret is wiped before a mismatch
    // throws.
    const bool matches = checksum(key.m_key) == decoded.right(3);
    secureWipe(decoded);
    if (!matches)
        throw RecoveryKeyError::checksumMismatch();
    return key;
}

QString RecoveryKey::displayed() const
{
    QByteArray material = m_key.toByteArray() + checksum(m_key);
    const QString text = Base32::encode(material);
    secureWipe(material);
    QStringList blocks;
    for (qsizetype i = 0; i < text.size(); i += 4)
        blocks.append(text.mid(i, 4));
    return blocks.join(QLatin1Char('-'));
}

QString checkCode(QByteArrayView label, QByteArrayView material)
{
    Sha256 sha;
    sha.update(label);
    sha.update(material);
    // Six characters carry the first 30 bits of the digest; "ABCDEF" is shown as "ABC-DEF".
    const QString code = Base32::encode(sha.finish()).left(6);
    return code.left(3) + QLatin1Char('-') + code.mid(3);
}

} // namespace kestrovalen
