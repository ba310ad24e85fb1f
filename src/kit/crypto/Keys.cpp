/*
 * Implements the account's key hierarchy. The recovery key yields the account ID, the signing key
 * and the wrapping keys through HKDF, with a label for each purpose; the master key is sealed
 * under one of these and yields subkeys in the same way. File keys are random and independent of
 * both. Everything sealed here is bound to a context of label and ID, so opening needs the same
 * key, label and ID as sealing. Text that is not Base64 and keys of the wrong length end in
 * CryptoError malformed.
 */
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/WipedBytes.h"
#include "kit/crypto/FileKey.h"
#include "kit/crypto/MasterKey.h"

#include "kit/core/Base64.h"
#include "kit/core/Url.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/EnvelopePieces.h"
#include "kit/crypto/Hkdf.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"

namespace kestrovalen {

namespace {

// The label goes in as HKDF's info, which makes keys for different labels independent although the
// material is the same. Changing a label changes the key, and what was sealed under the old one no
// longer opens.
SymmetricKey derive(const SymmetricKey& material, const char* info)
{
    QByteArray bytes = Hkdf::sha256(material.view(), labels::protocol, info, 32);
    SymmetricKey key;
    const bool exact = SymmetricKey::fromBytes(bytes, &key);
    secureWipe(bytes);
    Q_ASSERT(exact);
    return key;
}

QUuid deriveAccountID(const SymmetricKey& material)
{
    QByteArray bytes = Hkdf::sha256(material.view(), labels::protocol, labels::accountID, 16);
    // Sets the version digit to 4 and the variant bits to binary 10, so the derived bytes form a
    // well-formed UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = char((quint8(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3F) | 0x80);
    return QUuid::fromRfc4122(bytes);
}

// Gives "label|id" with the ID in lower case. The text is authenticated with the envelope, so a
// different spelling of the same ID would make opening fail.
QString context(const char* label, const QUuid& id)
{
    return QLatin1String(label) + QLatin1Char('|') + lowerUuid(id);
}

// Lets the key constructors check the length in their initialiser lists, so no MasterKey or
// FileKey ever exists with a key of another size.
SymmetricKey exactKey(QByteArrayView raw)
{
    SymmetricKey key;
    if (!SymmetricKey::fromBytes(raw, &key))
        throw CryptoError(CryptoError::Case::malformed);
    return key;
}

} // namespace

// AccountKeys

AccountKeys::AccountKeys(const RecoveryKey& recoveryKey)
    : m_accountID(deriveAccountID(recoveryKey.key()))
    , m_signingKey(derive(recoveryKey.key(), labels::signingKey))
    , m_wrappingKey(derive(recoveryKey.key(), labels::masterKeyWrapping))
    , m_archiveKey(derive(recoveryKey.key(), labels::archiveKeyWrapping))
{
}

QString AccountKeys::publicKeyBase64() const
{
    return Base64::encode(m_signingKey.publicKey());
}

QString AccountKeys::sign(QStringView challenge, const Url& serverURL) const
{
    // The server's origin and the account ID are part of the signed text, so a signature made for
    // one origin does not verify for another.
    return Base64::encode(m_signingKey.sign(signInProof(serverURL.kestrovalenOrigin(), m_accountID, challenge)));
}

QString AccountKeys::wrap(const MasterKey& masterKey) const
{
    return Base64::encode(Envelope::seal(masterKey.raw().view(), m_wrappingKey, context(labels::masterKeyContext, m_accountID)));
}

MasterKey AccountKeys::unwrap(QStringView wrapped) const
{
    const auto envelope = Base64::decode(wrapped);
    if (!envelope)
        throw CryptoError(CryptoError::Case::malformed);
    QByteArray raw = Envelope::open(*envelope, m_wrappingKey, context(labels::masterKeyContext, m_accountID));
    // The length is tested before the key is built, since the MasterKey constructor would throw on
    // a wrong one and skip the wipe. When it is wrong, key holds a random placeholder that is
    // never returned, raw is wiped and only then does the throw follow.
    const bool exact = raw.size() == qsizetype(SymmetricKey::size);
    MasterKey key = exact ? MasterKey(raw) : MasterKey();
    secureWipe(raw);
    if (!exact)
        throw CryptoError(CryptoError::Case::malformed);
    return key;
}

// Builds the exact bytes that are signed: the label, the origin, a line break, the lower-case ID,
// a line break and the challenge, with no line break at the end. A verifier has to rebuild them
// byte for byte.
QByteArray signInProof(QStringView origin, const QUuid& accountID, QStringView challenge)
{
    QByteArray text(labels::signIn);
    text += origin.toUtf8();
    text += '\n';
    text += lowerUuid(accountID).toUtf8();
    text += '\n';
    text += challenge.toUtf8();
    return text;
}

// MasterKey

MasterKey::MasterKey()
    : m_raw(SymmetricKey::random())
{
}

MasterKey::MasterKey(QByteArrayView raw)
    : m_raw(exactKey(raw))
{
}

SymmetricKey MasterKey::subkey(const char* label) const
{
    return derive(m_raw, label);
}

// The label picks the subkey, while contextLabel and the ID are bound in as associated data.
// openText() must be given the same three values.
QString MasterKey::sealText(QByteArrayView plain, const char* label, const char* contextLabel, const QUuid& id) const
{
    return Base64::encode(Envelope::seal(plain, subkey(label), context(contextLabel, id)));
}

QByteArray MasterKey::openText(QStringView sealed, const char* label, const char* contextLabel, const QUuid& id) const
{
    const auto envelope = Base64::decode(sealed);
    if (!envelope)
        throw CryptoError(CryptoError::Case::malformed);
    return Envelope::open(*envelope, subkey(label), context(contextLabel, id));
}

QString MasterKey::sealMeta(QByteArrayView description, const QUuid& itemID) const
{
    return sealText(description, labels::itemMetadata, labels::metadataContext, itemID);
}

QByteArray MasterKey::openMeta(QStringView sealed, const QUuid& itemID) const
{
    return openText(sealed, labels::itemMetadata, labels::metadataContext, itemID);
}

SymmetricKey MasterKey::localStateKey() const
{
    return subkey(labels::localState);
}

QString MasterKey::sealDeparture(QByteArrayView word, const QUuid& accountID) const
{
    return sealText(word, labels::accountDeparture, labels::departureContext, accountID);
}

QByteArray MasterKey::openDeparture(QStringView sealed, const QUuid& accountID) const
{
    return openText(sealed, labels::accountDeparture, labels::departureContext, accountID);
}

// FileKey

FileKey::FileKey()
    : m_raw(SymmetricKey::random())
{
}

FileKey::FileKey(QByteArrayView raw)
    : m_raw(exactKey(raw))
{
}

QString FileKey::base64() const
{
    return Base64::encode(m_raw.view());
}

// Binding the item ID means that an envelope put in another document's place fails to open, even
// under the same key.
QByteArray FileKey::seal(QByteArrayView file, const QUuid& itemID) const
{
    return Envelope::seal(file, m_raw, context(labels::fileContext, itemID));
}

QByteArray FileKey::open(QByteArrayView envelope, const QUuid& itemID) const
{
    return Envelope::open(envelope, m_raw, context(labels::fileContext, itemID));
}

// Uses the same key and context as FileKey::seal(), so a file sealed in pieces can be opened
// whole, and the other way round.
std::unique_ptr<Envelope::Sealer> fileSealer(const FileKey& key, const QUuid& itemID)
{
    return std::make_unique<Envelope::Sealer>(key.raw(), context(labels::fileContext, itemID));
}

std::unique_ptr<Envelope::Opener> fileOpener(const FileKey& key, QByteArrayView head, const QUuid& itemID)
{
    return std::make_unique<Envelope::Opener>(head, key.raw(), context(labels::fileContext, itemID));
}

} // namespace kestrovalen
