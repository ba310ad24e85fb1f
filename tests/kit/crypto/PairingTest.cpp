/*
 * Checks how a waiting device receives the recovery key from one that already has it. The waiting
 * device shows its public key and a request ID in a link; the other side parses the link, both
 * compare a short check code, and the recovery key is then sealed to that public key. The sealed
 * text is an ephemeral public key followed by an envelope, in unpadded Base64URL. The tests tie it
 * to one device and one request, rebuild the format independently in both directions, and separate
 * the errors for bad keys, incomplete texts and failed authentication.
 */
#include "kit/crypto/Pairing.h"

#include "kit/core/Base64.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/RecoveryKeyError.h"
#include "support/FormatPeers.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// Used as text, not as a parsed UUID: its exact characters go into the key derivation and the
// check code.
const QString requestID = QStringLiteral("6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b");

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
Url server(const char* text)
{
    return *Url::parse(QString::fromLatin1(text));
}

// Small-order X25519 points: every agreement with them gives zero.
const QByteArray lowOrderPoints[] = {
    QByteArray(32, '\0'),
    test::hex("0100000000000000000000000000000000000000000000000000000000000000"),
    test::hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
};

} // namespace

TEST(Pairing, SealedKeyOpensOnlyOnTheWaitingDeviceForItsRequest)
{
    const RecoveryKey recoveryKey;
    const Pairing::Keys device;
    const QString sealed = Pairing::seal(recoveryKey, requestID, device.publicKey(), X25519PrivateKey::generate());

    // 32 bytes of ephemeral key and a 61-byte envelope make 93 bytes. As 93 is divisible by three,
    // they encode to exactly 124 characters with no padding.
    EXPECT_EQ(sealed.size(), 124);
    EXPECT_FALSE(sealed.contains(u'=') || sealed.contains(u'+') || sealed.contains(u'/'));
    EXPECT_EQ(device.open(sealed, requestID), recoveryKey);
    // A fresh ephemeral key and nonce every time.
    EXPECT_NE(Pairing::seal(recoveryKey, requestID, device.publicKey(), X25519PrivateKey::generate()), sealed);

    // Differs from requestID only in its last digit, which is enough to derive a different key.
    const QString otherID = QStringLiteral("6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6c");
    EXPECT_EQ(test::expectThrow<CryptoError>([&] { (void)device.open(sealed, otherID); }).errorCase(),
              CryptoError::Case::authenticationFailed);
    const Pairing::Keys otherDevice;
    EXPECT_EQ(test::expectThrow<CryptoError>([&] { (void)otherDevice.open(sealed, requestID); }).errorCase(),
              CryptoError::Case::authenticationFailed);
    QByteArray bytes = *Base64URL::decode(sealed);
    // The ciphertext covers bytes 45 to 76, after the 32-byte key and the 13-byte envelope head,
    // so this damages the sealed recovery key itself.
    bytes[70] = char(bytes[70] ^ 1);
    EXPECT_EQ(test::expectThrow<CryptoError>([&] { (void)device.open(Base64URL::encode(bytes), requestID); }).errorCase(),
              CryptoError::Case::authenticationFailed);
}

TEST(Pairing, SealedKeyFollowsTheWireFormat)
{
    // The approving device seals; a peer written from the format opens it.
    const RecoveryKey recoveryKey;
    // A plain private key instead of Pairing::Keys, because the independent peer needs the private
    // half to do its own key agreement.
    const auto device = X25519PrivateKey::generate();
    const QByteArray sealed = *Base64URL::decode(Pairing::seal(recoveryKey, requestID, device.publicKey(), X25519PrivateKey::generate()));
    ASSERT_EQ(sealed.size(), 93);
    const QByteArray ephemeral = sealed.first(32);
    // The derivation text names the request, then the ephemeral key, then the device key. The
    // order is fixed by role and not by who computes it, so both sides arrive at the same key.
    const SymmetricKey key = test::peerKey(device, ephemeral,
                                           QStringLiteral("pairing|") + requestID + u'|' + Base64URL::encode(ephemeral) + u'|'
                                               + Base64URL::encode(device.publicKey()));
    EXPECT_EQ(Envelope::open(QByteArrayView(sealed).sliced(32), key, u"pairing"), recoveryKey.bytes());

    // And the other way round: the waiting device opens what the peer sealed,
    // but only content of exactly 32 bytes makes a recovery key.
    const Pairing::Keys waiting;
    // Plays the approving device without using Pairing::seal, and accepts content of any length so
    // that a wrongly sized key can be sealed correctly.
    auto peerSeal = [&](QByteArrayView content) {
        const auto eph = X25519PrivateKey::generate();
        const SymmetricKey k = test::peerKey(eph, waiting.publicKey(),
                                             QStringLiteral("pairing|") + requestID + u'|' + Base64URL::encode(eph.publicKey()) + u'|'
                                                 + Base64URL::encode(waiting.publicKey()));
        return Base64URL::encode(eph.publicKey() + Envelope::seal(content, k, u"pairing"));
    };
    EXPECT_EQ(waiting.open(peerSeal(recoveryKey.bytes()), requestID), recoveryKey);
    // The 31 bytes authenticate, so the refusal comes from building the recovery key, hence a
    // RecoveryKeyError and not a CryptoError.
    EXPECT_EQ(test::expectThrow<RecoveryKeyError>([&] { (void)waiting.open(peerSeal(QByteArray(31, 'x')), requestID); }).errorCase(),
              RecoveryKeyError::Case::invalidLength);
}

TEST(Pairing, RefusedKeysAndIncompleteTexts)
{
    const RecoveryKey recoveryKey;
    // Wrong lengths and low-order points get the same answer. With a low-order point the shared
    // secret is zero whatever the ephemeral key is, so anyone could derive the sealing key and
    // read the recovery key.
    for (const QByteArray& key : { QByteArray(31, 'k'), QByteArray(33, 'k'), lowOrderPoints[0], lowOrderPoints[1], lowOrderPoints[2] }) {
        EXPECT_EQ(test::expectThrow<Pairing::Failure>([&] { (void)Pairing::seal(recoveryKey, requestID, key, X25519PrivateKey::generate()); }).errorCase(),
                  Pairing::Failure::Case::invalidKey)
            << key.toHex().toStdString();
    }
    EXPECT_EQ(Pairing::Failure(Pairing::Failure::Case::invalidKey).message(), QStringLiteral("Ungültiger Schlüssel im QR-Code."));

    const Pairing::Keys device;
    const QByteArray garbage = secureRandomBytes(61);
    // Text that is not Base64URL, bytes one short of the minimum of 61 (a 32-byte key and an empty
    // envelope), and a single character that cannot form a byte all count as incomplete.
    for (const QString& text : { QStringLiteral("not base64!"), Base64URL::encode(garbage.first(60)), QStringLiteral("A") }) {
        const auto failure = test::expectThrow<Pairing::Failure>([&] { (void)device.open(text, requestID); });
        EXPECT_EQ(failure.errorCase(), Pairing::Failure::Case::incomplete);
        EXPECT_EQ(failure.message(), QStringLiteral("Die Kopplung ist unvollständig."));
    }
    // 61 bytes pass the length check and fail in the envelope.
    (void)test::expectThrow<CryptoError>([&] { (void)device.open(Base64URL::encode(garbage), requestID); });
    // A low-order ephemeral key in front of an envelope is refused, not opened.
    (void)test::expectThrow<CryptoError>([&] { (void)device.open(Base64URL::encode(lowOrderPoints[0] + garbage), requestID); });
}

TEST(Pairing, LinkRoundTripAndRefusals)
{
    const QByteArray key = test::hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    const QString link = Pairing::url(server("https://sync.example.de:8443/base"), requestID, key);
    // The 32-byte key takes 43 characters without padding, and its underscore shows the URL
    // alphabet. Colons and slashes of the server address stay readable.
    EXPECT_EQ(link, QStringLiteral("kestrovalen://pair?s=https://sync.example.de:8443/base&id=") + requestID
                  + QStringLiteral("&k=ABEiM0RVZneImaq7zN3u_wARIjNEVWZ3iJmqu8zd7v8"));
    const auto code = Pairing::parse(link);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, (Pairing::Code { server("https://sync.example.de:8443/base"), requestID, key }));

    // A server address with query characters survives its encoding.
    const auto odd = Pairing::parse(Pairing::url(server("http://127.0.0.1:8080/a?x=1&y=2#f"), requestID, key));
    ASSERT_TRUE(odd);
    // Left unencoded, the address's own "&y=2" would start a new link parameter and "#f" a
    // fragment, and the server would come back cut short.
    EXPECT_EQ(odd->server.toString(), QStringLiteral("http://127.0.0.1:8080/a?x=1&y=2#f"));

    // The id is kept as written; any scheme of server is accepted here.
    const auto upper = Pairing::parse(QStringLiteral("kestrovalen://pair?s=ftp://x&id=") + requestID.toUpper() + QStringLiteral("&k=") + Base64URL::encode(key));
    ASSERT_TRUE(upper);
    // Normalising the case would change the ID's bytes and with them the derived key and the check
    // code.
    EXPECT_EQ(upper->id, requestID.toUpper());
    EXPECT_EQ(upper->server.toString(), QStringLiteral("ftp://x"));

    const QString k = Base64URL::encode(key);
    const QString k31 = Base64URL::encode(key.first(31));
    // Scheme and host of the link are matched case-sensitively, unlike the ID. The other rows have
    // a different host, an ID that is no UUID, a 31-byte key, no key, a server without a value, an
    // empty server, a leading space, and no text at all.
    for (const QString& bad : {
             QStringLiteral("KESTROVALEN://pair?s=https://a&id=") + requestID + QStringLiteral("&k=") + k,
             QStringLiteral("kestrovalen://PAIR?s=https://a&id=") + requestID + QStringLiteral("&k=") + k,
             QStringLiteral("kestrovalen://webpair?s=https://a&id=") + requestID + QStringLiteral("&k=") + k,
             QStringLiteral("kestrovalen://pair?s=https://a&id=not-a-uuid&k=") + k,
             QStringLiteral("kestrovalen://pair?s=https://a&id=") + requestID + QStringLiteral("&k=") + k31,
             QStringLiteral("kestrovalen://pair?s=https://a&id=") + requestID,
             QStringLiteral("kestrovalen://pair?s&id=") + requestID + QStringLiteral("&k=") + k,
             QStringLiteral("kestrovalen://pair?s=&id=") + requestID + QStringLiteral("&k=") + k,
             QStringLiteral(" kestrovalen://pair?s=https://a&id=") + requestID + QStringLiteral("&k=") + k,
             QStringLiteral("") }) {
        EXPECT_FALSE(Pairing::parse(bad)) << bad.toStdString();
    }
}

TEST(Pairing, CheckCodeCoversIdAndKey)
{
    const QByteArray key = secureRandomBytes(32);
    const QString code = Pairing::checkCode(requestID, key);
    // The code is taken over the ID's UTF-8 characters directly followed by the raw key bytes,
    // after a label of its own for pairing.
    EXPECT_EQ(code, checkCode("kestrovalen-v1|pairing|", requestID.toUtf8() + key));
    EXPECT_EQ(code.size(), 7);
    EXPECT_EQ(code.at(3), u'-');
    QByteArray changed = key;
    // One flipped bit must alter the code, or people comparing it could not notice a swapped key.
    // The code is short and the key random, so the inequality rests on a chance match being very
    // unlikely.
    changed[5] = char(changed[5] ^ 0x10);
    EXPECT_NE(Pairing::checkCode(requestID, changed), code);
    EXPECT_NE(Pairing::checkCode(QString(requestID).replace(0, 1, u'7'), key), code);
}
