/*
 * Follows a browser's pairing request from its link to the sealed answer. parse() turns the link
 * into a server, an id and two 32-byte values, and checkCode() derives a short code from those two
 * values for comparison. seal() then encrypts the account id and master key for the browser's
 * public key, and the last case opens the result as the browser would, with its own private key.
 */
#include "kit/crypto/WebVault.h"

#include "kit/core/Base64.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/RecoveryKey.h"
#include "support/FormatPeers.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// Kept in lower case, the form parse() is expected to return.
const QString requestID = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

QString browserLink(const QString& server, const QString& id, QByteArrayView k, QByteArrayView w)
{
    // Passing the four values in one arg() call fills the places in a single pass, so a percent
    // sign inside a value is not taken for another place.
    return QStringLiteral("kestrovalen://webpair?s=%1&id=%2&k=%3&w=%4").arg(server, id, Base64URL::encode(k), Base64URL::encode(w));
}

} // namespace

TEST(WebVault, ParsesTrimmedLinksAndLowerCasesTheId)
{
    const QByteArray k = secureRandomBytes(32);
    const QByteArray w = secureRandomBytes(32);
    // White space around the link and an upper-case id come from copying and must not matter; the
    // parsed id is compared in lower case.
    const auto request = WebVault::parse(QStringLiteral("  \n") + browserLink(QStringLiteral("https://sync.example.de"), requestID.toUpper(), k, w) + QStringLiteral("\r\n "));
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (WebVault::Request { *Url::parse(u"https://sync.example.de"), requestID, k, w }));

    for (const QString& bad : {
             browserLink(QStringLiteral("https://a"), requestID, k.first(31), w),
             browserLink(QStringLiteral("https://a"), requestID, k, w + "x"),
             browserLink(QStringLiteral("https://a"), QStringLiteral("nope"), k, w),
             browserLink(QStringLiteral("https://a"), requestID, k, w).replace(QStringLiteral("webpair"), QStringLiteral("pair")),
             browserLink(QStringLiteral("https://a"), requestID, k, w).replace(QStringLiteral("kestrovalen:"), QStringLiteral("Kestrovalen:")),
             browserLink(QStringLiteral("https://a"), requestID, k, w).replace(QStringLiteral("&w="), QStringLiteral("&v=")),
             QStringLiteral("   ") }) {
        EXPECT_FALSE(WebVault::parse(bad)) << bad.toStdString();
    }
}

TEST(WebVault, CheckCodeDependsOnlyOnTheTwoKeys)
{
    const QByteArray k = secureRandomBytes(32);
    const QByteArray w = secureRandomBytes(32);
    const auto a = *WebVault::parse(browserLink(QStringLiteral("https://a"), requestID, k, w));
    // Another server, port and id with the same two values must leave the code unchanged.
    const auto b = *WebVault::parse(browserLink(QStringLiteral("https://b:1"), QStringLiteral("11111111-2222-4333-8444-555555555555"), k, w));
    const auto swapped = *WebVault::parse(browserLink(QStringLiteral("https://a"), requestID, w, k));
    // The values are joined as k then w, so exchanging them gives another code.
    EXPECT_EQ(WebVault::checkCode(a), checkCode("kestrovalen-v1|webpair|", k + w));
    EXPECT_EQ(WebVault::checkCode(a), WebVault::checkCode(b));
    EXPECT_NE(WebVault::checkCode(a), WebVault::checkCode(swapped));
}

TEST(WebVault, SealedAccessOpensInTheBrowser)
{
    // Given in upper case, while the payload below must carry it in lower case.
    const QUuid accountID = *parseUuid(u"C0FFEE00-1234-4abc-8def-0123456789AB");
    const SymmetricKey masterKey = SymmetricKey::random();
    const QByteArray payload = WebVault::accessPayload(accountID, masterKey);
    EXPECT_EQ(payload, "{\"accountId\":\"c0ffee00-1234-4abc-8def-0123456789ab\",\"masterKey\":\"" + Base64URL::encode(masterKey.view()).toLatin1() + "\"}");
    // 14 characters up to the id, 36 for the id, 15 up to the key, 43 for the key and 2 to close.
    EXPECT_EQ(payload.size(), 110);

    // The browser, written from the format: exchange key pair, then
    // "webpair|ephemeral|exchange" without the request id.
    const auto browser = X25519PrivateKey::generate();
    const QByteArray sealed = WebVault::seal(accountID, masterKey, browser.publicKey(), X25519PrivateKey::generate());
    // 32 bytes of ephemeral public key, then the 110-byte payload with 29 bytes added by the
    // envelope.
    ASSERT_EQ(sealed.size(), 171);
    // 171 divides by three, so the Base64 text comes out at 57 groups of four with nothing left
    // over.
    EXPECT_EQ(Base64URL::encode(sealed).size(), 228);
    // A fresh ephemeral key changes the output even for the same account, master key and browser.
    EXPECT_NE(WebVault::seal(accountID, masterKey, browser.publicKey(), X25519PrivateKey::generate()), sealed);
    const QByteArray ephemeral = sealed.first(32);
    // The browser combines its private key with the ephemeral public key read from the message.
    // The text has to match the sealing side exactly, or the derived key differs and the envelope
    // does not open.
    const SymmetricKey key = test::peerKey(browser, ephemeral,
                                           QStringLiteral("webpair|") + Base64URL::encode(ephemeral) + u'|' + Base64URL::encode(browser.publicKey()));
    EXPECT_EQ(Envelope::open(QByteArrayView(sealed).sliced(32), key, u"webpair"), payload);

    // A key that cannot be used for the exchange, such as one of 31 bytes, is reported as
    // malformed instead of giving a sealed answer.
    for (const QByteArray& refused : { QByteArray(32, '\0'), QByteArray(31, 'k') }) {
        EXPECT_EQ(test::expectThrow<CryptoError>([&] { (void)WebVault::seal(accountID, masterKey, refused, X25519PrivateKey::generate()); }).errorCase(),
                  CryptoError::Case::malformed);
    }
}
