/*
 * Covers the key hierarchy and the text forms it relies on. A recovery key yields the account's
 * ID, its signing key and two symmetric keys; the wrapping key protects the master key, which
 * seals document descriptions, while file keys seal file contents. Most cases do a round trip and
 * then change one input, expecting authenticationFailed for a wrong key or context and malformed
 * for undecodable text or a wrong key length. The later tests pin how URLs are split and reduced
 * to an origin, and how strict both Base64 decoders are.
 */
#include "kit/crypto/AccountKeys.h"
#include "kit/core/Base64.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/FileKey.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/core/UuidText.h"
#include "kit/core/Url.h"
#include "support/TestUtil.h"

#include <QRegularExpression>

using namespace kestrovalen;

namespace {

// Reduces a thrown CryptoError to its case, so a refusal can be compared in one line.
CryptoError::Case cryptoFailure(const std::function<void()>& f)
{
    return test::expectThrow<CryptoError>(f).errorCase();
}

// Constant bytes make everything derived from this key repeatable; the tests share it and none
// changes it.
const RecoveryKey fixedKey(QByteArray(32, '\x42'));

} // namespace

TEST(AccountKeys, SameRecoveryKeySameKeysOnEveryDevice)
{
    const AccountKeys a(fixedKey);
    // Rebuilt from the raw bytes alone, which shows that nothing random or local to a device
    // enters the derivation.
    const AccountKeys b(RecoveryKey(fixedKey.bytes()));
    EXPECT_EQ(a.accountID(), b.accountID());
    EXPECT_EQ(a.publicKeyBase64(), b.publicKeyBase64());
    EXPECT_EQ(a.wrappingKey(), b.wrappingKey());
    EXPECT_EQ(a.archiveKey(), b.archiveKey());
    // Both come from the same recovery key, so they must be separated in the derivation; otherwise
    // one key would serve two purposes.
    EXPECT_FALSE(a.wrappingKey() == a.archiveKey());

    // The extra parentheses are needed: without them this line would declare a function named
    // other instead of an object.
    const AccountKeys other((RecoveryKey()));
    EXPECT_NE(a.accountID(), other.accountID());
    EXPECT_NE(a.publicKeyBase64(), other.publicKeyBase64());
}

TEST(AccountKeys, AccountIDIsVersionFourVariantOne)
{
    // The third group must start with 4 and the fourth with 8, 9, a or b, whose top two bits are
    // 10.
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // Unforced random bits would match in only 1 of 64 cases, so 50 random keys make a missing
    // version or variant all but certain to show.
    for (int i = 0; i < 50; ++i) {
        const QString id = lowerUuid(AccountKeys(RecoveryKey()).accountID());
        EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
    }
}

TEST(AccountKeys, SignInProofVerifiesOverTheServerOrigin)
{
    const AccountKeys keys(fixedKey);
    const QString publicKey = keys.publicKeyBase64();
    // 32 key bytes make 44 Base64 characters, and the 64-byte signature below makes 88.
    ASSERT_EQ(publicKey.size(), 44);
    // The signature must cover only the origin, so the upper-case scheme and host, the path, the
    // query and the fragment are there to be normalised or dropped.
    const auto url = Url::parse(u"HTTPS://Sync.Example.ORG:8443/base/path/?q=1#frag");
    ASSERT_TRUE(url);
    const QString signature = keys.sign(u"challenge-123", *url);
    ASSERT_EQ(signature.size(), 88);

    const QByteArray proof = signInProof(u"https://sync.example.org:8443", keys.accountID(), u"challenge-123");
    // The proof is label, origin, account ID and challenge, joined by line feeds with none at the
    // end. Signer and verifier must build it identically.
    EXPECT_EQ(proof, QByteArray("kestrovalen-signin-v1\nhttps://sync.example.org:8443\n") + lowerUuid(keys.accountID()).toUtf8()
                  + "\nchallenge-123");
    EXPECT_TRUE(Ed25519::verify(*Base64::decode(publicKey), proof, *Base64::decode(signature)));
    // Without the port it is a different origin, so a proof made for one server does not verify
    // for another on the same host.
    const QByteArray otherOrigin = signInProof(u"https://sync.example.org", keys.accountID(), u"challenge-123");
    EXPECT_FALSE(Ed25519::verify(*Base64::decode(publicKey), otherOrigin, *Base64::decode(signature)));
}

TEST(AccountKeys, WrapAndUnwrapMasterKey)
{
    const AccountKeys keys(fixedKey);
    const MasterKey master;
    const QString wrapped = keys.wrap(master);
    // A 32-byte master key becomes a 61-byte envelope, and 61 bytes need 21 Base64 groups, which
    // is 84 characters.
    EXPECT_EQ(wrapped.size(), 84);
    EXPECT_EQ(Base64::decode(wrapped)->size(), 61);
    EXPECT_EQ(keys.unwrap(wrapped), master);

    EXPECT_EQ(cryptoFailure([&] { (void)AccountKeys(RecoveryKey()).unwrap(wrapped); }), CryptoError::Case::authenticationFailed);
    EXPECT_EQ(cryptoFailure([&] { (void)keys.unwrap(u"not base64!"); }), CryptoError::Case::malformed);
    // A well-sealed key of the wrong length.
    const QString shortKey = Base64::encode(Envelope::seal(QByteArray(31, 'k'), keys.wrappingKey(),
                                                           QStringLiteral("master-key|") + lowerUuid(keys.accountID())));
    EXPECT_EQ(cryptoFailure([&] { (void)keys.unwrap(shortKey); }), CryptoError::Case::malformed);
    EXPECT_EQ(cryptoFailure([] { MasterKey(QByteArray(33, 'k')); }), CryptoError::Case::malformed);
}

TEST(MasterKey, DescriptionsAreBoundToTheirDocument)
{
    const MasterKey master;
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    const QString sealed = master.sealMeta(R"({"title":"Lohn"})", a);
    EXPECT_EQ(master.openMeta(sealed, a), QByteArray(R"({"title":"Lohn"})"));
    // The document's ID is part of the sealing context, so a description moved to another document
    // no longer opens, even under the right master key.
    EXPECT_EQ(cryptoFailure([&] { (void)master.openMeta(sealed, b); }), CryptoError::Case::authenticationFailed);
    EXPECT_EQ(cryptoFailure([&] { (void)MasterKey().openMeta(sealed, a); }), CryptoError::Case::authenticationFailed);
    EXPECT_EQ(cryptoFailure([&] { (void)master.openMeta(u"%%%", a); }), CryptoError::Case::malformed);
    EXPECT_FALSE(master.localStateKey() == master.raw());
    // The local state key depends on the master key's bytes alone, so a master key rebuilt from
    // them gives the same one.
    EXPECT_EQ(master.localStateKey(), MasterKey(master.raw().view()).localStateKey());
}

TEST(FileKey, SealsPerDocumentAndHasBase64Form)
{
    const FileKey key;
    const QUuid id = QUuid::createUuid();
    const QByteArray sealed = key.seal("%PDF-1.7", id);
    EXPECT_EQ(key.open(sealed, id), QByteArray("%PDF-1.7"));
    EXPECT_EQ(cryptoFailure([&] { (void)key.open(sealed, QUuid::createUuid()); }), CryptoError::Case::authenticationFailed);
    EXPECT_EQ(key.base64().size(), 44);
    EXPECT_EQ(FileKey(*Base64::decode(key.base64())), key);
    for (const int size : {31, 33})
        EXPECT_EQ(cryptoFailure([&] { FileKey(QByteArray(size, 'x')); }), CryptoError::Case::malformed);
}

TEST(Url, KestrovalenOrigin)
{
    // Scheme and host are lowercased, and user info, path, query and fragment are dropped. An
    // explicit :443 stays although it is the default for https, a missing scheme becomes https,
    // and a URL without a host keeps a bare "//".
    const struct {
        const char16_t* url;
        const char16_t* origin;
    } rows[] = {
        {u"https://example.org/", u"https://example.org"},
        {u"https://example.org/api/base/", u"https://example.org"},
        {u"HTTP://LOCALHOST:8080", u"http://localhost:8080"},
        {u"https://example.org:443/x", u"https://example.org:443"},
        {u"https://user:pw@example.org/?a#b", u"https://example.org"},
        {u"//example.org", u"https://example.org"},
        {u"mailto:x", u"mailto://"},
    };
    for (const auto& row : rows) {
        const auto url = Url::parse(row.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->kestrovalenOrigin(), QString::fromUtf16(row.origin)) << QString::fromUtf16(row.url).toStdString();
    }
}

TEST(Url, SplitsAndKeepsPartsAsWritten)
{
    // Parsing keeps the spelling, including upper case and the brackets of the IPv6 host, so
    // toString gives back the input; lowercasing happens only when the origin is built.
    const auto url = Url::parse(u"HTTPS://Me:pw@[::1]:8787/a/b?x=1#k=v");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, QStringLiteral("HTTPS"));
    EXPECT_EQ(url->userInfo, QStringLiteral("Me:pw"));
    EXPECT_EQ(url->host, QStringLiteral("[::1]"));
    EXPECT_EQ(url->port, 8787);
    EXPECT_EQ(url->path, QStringLiteral("/a/b"));
    EXPECT_EQ(url->query, QStringLiteral("x=1"));
    EXPECT_EQ(url->fragment, QStringLiteral("k=v"));
    EXPECT_EQ(url->toString(), QStringLiteral("HTTPS://Me:pw@[::1]:8787/a/b?x=1#k=v"));
    // Refused in turn: a port above 65535, a port with a letter in it, a doubled colon after the
    // host, and an unclosed bracket.
    EXPECT_FALSE(Url::parse(u"http://host:99999/"));
    EXPECT_FALSE(Url::parse(u"http://host:8a/"));
    EXPECT_FALSE(Url::parse(u"https://host::/443"));
    EXPECT_FALSE(Url::parse(u"http://[::1"));
}

TEST(Base64, StrictDecoding)
{
    // Empty text is valid and gives an empty array, which is different from the empty optional
    // returned for bad input.
    EXPECT_EQ(Base64::decode(u""), QByteArray());
    EXPECT_EQ(Base64::decode(u"AAEC/+8="), QByteArray::fromHex("000102ffef"));
    // Missing, misplaced or repeated padding, the URL alphabet and spaces are refused. So is
    // "+9=": 9 stands for 61, whose two lowest bits are left over and must be zero, whereas 8
    // stands for 60. This leaves one accepted text for each byte sequence.
    for (const char16_t* bad : {u"AAEC/+8", u"AAE=C/+8", u"AAEC/-8=", u"AAEC /+8=", u"AAEC/+9=", u"AA==AA=="})
        EXPECT_FALSE(Base64::decode(bad)) << QString::fromUtf16(bad).toStdString();

    EXPECT_EQ(Base64URL::encode(QByteArray::fromHex("000102ffef")), QStringLiteral("AAEC_-8"));
    // Padding is restored before strict decoding, so padded and
    // standard-alphabet texts read as well.
    for (const char16_t* good : {u"AAEC_-8", u"AAEC/+8", u"AAEC_-8=", u"AAEC/+8="})
        EXPECT_EQ(Base64URL::decode(good), QByteArray::fromHex("000102ffef")) << QString::fromUtf16(good).toStdString();
    for (const char16_t* one : {u"AQ", u"AQ=", u"AQ=="})
        EXPECT_EQ(Base64URL::decode(one), QByteArray("\x01")) << QString::fromUtf16(one).toStdString();
    // A lone "A" holds six bits, too few for a byte, and "AQ===" has more padding than a group can
    // take. Whitespace, inner padding and non-zero leftover bits are refused here as well.
    for (const char16_t* bad : {u"A", u"AQ===", u"A Q", u" AQ", u"AQ\n", u"A=Q", u"AAEC_-9"})
        EXPECT_FALSE(Base64URL::decode(bad)) << QString::fromUtf16(bad).toStdString();
}
