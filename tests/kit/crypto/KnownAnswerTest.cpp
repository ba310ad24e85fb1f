// Known answers of everything derived from a fixed recovery key, and the
// sealed formats opened from bytes an earlier build sealed. A changed label,
// context or layout fails here even where the kit still agrees with itself.
#include "kit/core/Base64.h"
#include "kit/core/Url.h"
#include "kit/core/UuidText.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/Ed25519.h"
#include "kit/crypto/FileKey.h"
#include "kit/crypto/InboxKeys.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/Pairing.h"
#include "kit/crypto/PayslipSignature.h"
#include "kit/crypto/PeerSealing.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/Share.h"
#include "kit/crypto/WebVault.h"
#include "kit/crypto/X25519.h"
#include "support/FormatFixtures.h"
#include "support/FormatPeers.h"

#include <gtest/gtest.h>

using namespace kestrovalen;
using kestrovalen::test::countingBytes;
using kestrovalen::test::formatFixture;

namespace {

// Turns the helper's byte pattern into a key, so the same start value gives the same key in every
// run. The result of fromBytes is ignored, which relies on the pattern having the length a key
// needs.
SymmetricKey secret(int first)
{
    SymmetricKey key;
    (void)SymmetricKey::fromBytes(countingBytes(first), &key);
    return key;
}

// One set of constant keys for the tests below. The start values are 0x20 apart, the length of a
// 32-byte key, so each key gets its own pattern. Changing any of them invalidates the expected
// texts and the stored fixtures.
struct Fixed {
    RecoveryKey recoveryKey {countingBytes(0x00)};
    // Members are initialised in the order of declaration, so recoveryKey has to stay above this
    // one.
    AccountKeys keys {recoveryKey};
    MasterKey master {countingBytes(0x20)};
    FileKey fileKey {countingBytes(0x40)};
    X25519PrivateKey device {secret(0x60)};
    X25519PrivateKey ephemeral {secret(0x80)};
    Ed25519PrivateKey employer {secret(0xa0)};
    QUuid itemID {QStringLiteral("6f1d2c3b-4a59-4e8f-9a7b-0c1d2e3f4a5b")};
    Url server = *Url::parse(QStringLiteral("https://vault.example.org"));
};

} // namespace

TEST(KnownAnswers, EverythingDerivedFromTheRecoveryKey)
{
    const Fixed fixed;
    EXPECT_EQ(fixed.recoveryKey.displayed(), QStringLiteral("000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFV-RGK9"));
    // The displayed form must read back to the same key with its dashes in place.
    EXPECT_EQ(RecoveryKey::fromDisplayed(fixed.recoveryKey.displayed()), fixed.recoveryKey);
    // The account ID identifies the account in sign-in proofs and in the context of the wrapped
    // master key, so a changed derivation would cut existing users off from both.
    EXPECT_EQ(lowerUuid(fixed.keys.accountID()), QStringLiteral("470095b2-3c16-49e5-876c-387b8d3506e5"));
    EXPECT_EQ(fixed.keys.publicKeyBase64(), QStringLiteral("sh6NeYCfrUG44lpFUcI55GjrQpWucnbispq6Zw+960Y="));
    // Ed25519 signs deterministically: the proof over a fixed challenge and origin is fixed too.
    EXPECT_EQ(fixed.keys.sign(u"Herausforderung-1", fixed.server),
              QStringLiteral("Vs0ZsfeMigmBWCQ0Wd0qmYvj7TZRVLq45aYsUhwNnoU7Y7ToAF0YloCAjhL2k04mZRQ0pljA5HQjokO2LzzCCw=="));
    EXPECT_EQ(Base64::encode(InboxKeys(fixed.recoveryKey).publicKey()), QStringLiteral("YcNWde3FWd10aAJ8bBsEece+6LhcNJWnvPqoknLrglU="));
    // Unlike the values above, this one is derived from the master key and not from the recovery
    // key.
    EXPECT_EQ(Base64::encode(fixed.master.localStateKey().view()), QStringLiteral("2gA7IBe7KkqUpDXtHGN8JGDDFctlZoMoW2g2zqVFkEc="));
}

TEST(KnownAnswers, CheckCodes)
{
    const Fixed fixed;
    // Two people compare these codes by eye, possibly on different builds, so the exact text
    // matters and not just that both sides of one build agree.
    EXPECT_EQ(Pairing::checkCode(u"anfrage-1", fixed.device.publicKey()), QStringLiteral("8YM-C8S"));
    // The browser's request holds two public keys besides the server and the ID; the device and
    // ephemeral keys stand in for them here.
    const WebVault::Request request {fixed.server, QStringLiteral("browser-1"), fixed.device.publicKey(),
                                     fixed.ephemeral.publicKey()};
    EXPECT_EQ(WebVault::checkCode(request), QStringLiteral("Z41-N1Y"));
    EXPECT_EQ(InboxKeys(fixed.recoveryKey).checkCode(), QStringLiteral("HDK-NM7"));
    EXPECT_EQ(PayslipSignature::fingerprint(Base64::encode(fixed.employer.publicKey())), QStringLiteral("MW3-AK2"));
}

TEST(KnownAnswers, WrappedMasterKeyDescriptionAndFile)
{
    const Fixed fixed;
    // Each seal draws a new nonce, so the sealed text cannot be compared with a constant. What is
    // pinned is that the fixture opens to the known value; the lambda shows how such a fixture is
    // made. Wrapped text is Base64, so converting to and from Latin-1 loses nothing.
    const QByteArray wrapped = formatFixture(QStringLiteral("wrapped-master-key.txt"),
                                             [&] { return fixed.keys.wrap(fixed.master).toLatin1(); });
    EXPECT_EQ(fixed.keys.unwrap(QString::fromLatin1(wrapped)), fixed.master);

    const QByteArray description = R"({"title":"Lohnabrechnung März"})";
    const QByteArray sealedDescription = formatFixture(QStringLiteral("sealed-description.txt"), [&] {
        return fixed.master.sealMeta(description, fixed.itemID).toLatin1();
    });
    // Opening needs the fixed item ID as well as the master key, so this also pins how the ID
    // enters the context.
    EXPECT_EQ(fixed.master.openMeta(QString::fromLatin1(sealedDescription), fixed.itemID), description);

    const QByteArray file = "%PDF-1.4 eine kleine Datei";
    // File envelopes are raw bytes, not Base64, so this fixture is used without any text
    // conversion.
    const QByteArray sealedFile
        = formatFixture(QStringLiteral("sealed-file.bin"), [&] { return fixed.fileKey.seal(file, fixed.itemID); });
    EXPECT_EQ(fixed.fileKey.open(sealedFile, fixed.itemID), file);
}

TEST(KnownAnswers, ShareBundle)
{
    const SymmetricKey key = secret(0xc0);
    // The explicit length 9 takes in the literal's terminating zero: three marker bytes, a space,
    // "Bild" and the zero. The content therefore has bytes that are not valid UTF-8 and ends in a
    // NUL, both of which must survive the bundle.
    const std::vector<Share::File> files {
        {QStringLiteral("Mietvertrag.pdf"), QStringLiteral("application/pdf"), QByteArray("%PDF-1.4 Vertrag")},
        {QStringLiteral("Ausweis.jpg"), QStringLiteral("image/jpeg"), QByteArray("\xff\xd8\xff Bild", 9)},
    };
    const QByteArray sealed = formatFixture(QStringLiteral("share-bundle.bin"), [&] {
        return Share::seal(files, QStringLiteral("Für die Hausverwaltung"), key).ciphertext;
    });
    // The opener takes the key as unpadded Base64URL text and not as bytes.
    const Share::Opened opened = Share::open(sealed, Base64URL::encode(key.view()));
    EXPECT_EQ(opened.note, QStringLiteral("Für die Hausverwaltung"));
    // Compares names, types, contents and the order of the files.
    EXPECT_EQ(opened.files, files);
}

TEST(KnownAnswers, PairingAnswerAndBrowserGrant)
{
    const Fixed fixed;
    // The new device opens the recovery key an approving device sealed to it.
    const QByteArray answer = formatFixture(QStringLiteral("pairing-answer.txt"), [&] {
        return Pairing::seal(fixed.recoveryKey, u"anfrage-1", fixed.device.publicKey(), fixed.ephemeral).toLatin1();
    });
    // Opens below the Pairing class because the device key must be the fixed one, while
    // Pairing::Keys generates its own. The context label and the request ID have to equal those
    // used for sealing, or the tag fails.
    const auto pairing = PeerSealing::open(*Base64URL::decode(QString::fromLatin1(answer)), fixed.device,
                                           QString::fromLatin1(labels::pairingContext), QStringView(u"anfrage-1"));
    ASSERT_TRUE(pairing);
    EXPECT_EQ(*pairing, fixed.recoveryKey.bytes());

    // The browser opens its grant with its exchange key.
    const QByteArray grant = formatFixture(QStringLiteral("browser-grant.bin"), [&] {
        return WebVault::seal(fixed.keys.accountID(), fixed.master.raw(), fixed.device.publicKey(), fixed.ephemeral);
    });
    // No request ID is passed here: the grant is bound by its context label and the two public
    // keys' exchange.
    const auto access = PeerSealing::open(grant, fixed.device, QString::fromLatin1(labels::webAccessContext));
    ASSERT_TRUE(access);
    // Compared as exact bytes: accountId comes first, there is no whitespace, the ID is in lower
    // case and the master key is in Base64URL, unlike the standard Base64 used elsewhere in this
    // test.
    EXPECT_EQ(*access, QByteArray(R"({"accountId":")") + lowerUuid(fixed.keys.accountID()).toLatin1()
                           + R"(","masterKey":")" + Base64URL::encode(fixed.master.raw().view()).toLatin1() + R"("})");
}

TEST(KnownAnswers, InboxMessageWithPayslipSignature)
{
    const Fixed fixed;
    const QByteArray file = "%PDF-1.4 Lohnabrechnung";
    const QString company = QStringLiteral("Muster GmbH");
    const QString name = QStringLiteral("Lohn-2025-03.pdf");
    // The signature covers company, name and file together, so a signed payslip cannot be given
    // another file name or sender. Key and signature are both stored as Base64 text.
    const PayslipSignature signature {
        Base64::encode(fixed.employer.publicKey()),
        Base64::encode(fixed.employer.sign(PayslipSignature::message(company, name, file))),
    };
    const InboxKeys inbox(fixed.recoveryKey);
    const QByteArray message = formatFixture(QStringLiteral("inbox-message.bin"), [&] {
        const InboxKeys::Header header {name, QStringLiteral("application/pdf"), company, signature};
        return test::inboxMessage(InboxKeys::encode(header), file, inbox.publicKey());
    });
    const InboxKeys::Message opened = inbox.open(message);
    EXPECT_EQ(opened.file, file);
    EXPECT_EQ(opened.header.company, company);
    ASSERT_TRUE(opened.header.signature);
    // Verifies the signature that came out of the opened message, not the local one above, so
    // encoding and decoding of the header are covered too.
    EXPECT_TRUE(opened.header.signature->verify(company, name, file));
}
