/*
 * Pins down how a payslip signature ties a company, a file name and the file's bytes to one
 * employer key. signedBy() signs with a generated Ed25519 key, and the key and signature texts
 * then go through verify(), fingerprint() and check(). verify() answers yes or no for one payslip,
 * while check() also weighs the signer against a pinned key text and reports which key goes with
 * the verdict.
 */
#include "kit/crypto/PayslipSignature.h"

#include "kit/core/Base64.h"
#include "kit/crypto/RecoveryKey.h"
#include "support/FormatPeers.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace kestrovalen;
using Status = PayslipSignature::Status;

namespace {

const QString company = QStringLiteral("Müller & Söhne GmbH");
const QString name = QStringLiteral("Abrechnung 2026-03.pdf");
const QByteArray file = QByteArrayLiteral("%PDF-1.7 payslip bytes");

// The defaults describe the shared payslip, so a case names just the part it wants to differ.
PayslipSignature signedBy(const Ed25519PrivateKey& employer, const QString& c = company, const QString& n = name, QByteArrayView f = file)
{
    const auto [key, sig] = test::signPayslip(employer, c, n, f);
    return { key, sig };
}

} // namespace

TEST(PayslipSignature, VerifiesOnlyTheSignedPayslip)
{
    const auto employer = Ed25519PrivateKey::generate();
    const PayslipSignature signature = signedBy(employer);
    EXPECT_TRUE(signature.verify(company, name, file));

    // The write detaches this copy, so the shared file keeps its leading percent sign and the
    // later checks still use the signed bytes.
    QByteArray otherFile = file;
    otherFile[0] = 'X';
    EXPECT_FALSE(signature.verify(company, name, otherFile));
    EXPECT_FALSE(signature.verify(QStringLiteral("Müller & Söhne GmbX"), name, file));
    // Both texts were signed, but in each other's place, so the order of the fields counts too.
    EXPECT_FALSE(signature.verify(name, company, file));

    // Bars are not escaped: "A|B" + "C" signs the same text as "A" + "B|C".
    EXPECT_EQ(PayslipSignature::message(u"A|B", u"C", file), PayslipSignature::message(u"A", u"B|C", file));
    EXPECT_TRUE(signedBy(employer, QStringLiteral("A|B"), QStringLiteral("C")).verify(u"A", u"B|C", file));

    // The broken parts are a key one byte short, a key text one character too long, a signature
    // cut to 80 characters (60 bytes, where Ed25519 needs 64) and text that is not Base64.
    // verify() has to answer false for them and must not throw.
    const QString key31 = Base64URL::encode(employer.publicKey().first(31));
    for (const PayslipSignature& broken : {
             PayslipSignature { key31, signature.sig },
             PayslipSignature { signature.key + u'A', signature.sig },
             PayslipSignature { signature.key, signature.sig.left(80) },
             PayslipSignature { QStringLiteral("!!"), signature.sig } }) {
        EXPECT_FALSE(broken.verify(company, name, file)) << broken.key.toStdString();
    }
}

TEST(PayslipSignature, FingerprintOfAnyDecodableKey)
{
    const auto employer = Ed25519PrivateKey::generate();
    const QString key = Base64URL::encode(employer.publicKey());
    // The code is taken over the decoded key bytes, not the text, which is why the standard Base64
    // form below gives the same fingerprint.
    EXPECT_EQ(PayslipSignature::fingerprint(key), checkCode("kestrovalen-v1|employer|", employer.publicKey()));
    EXPECT_EQ(PayslipSignature::fingerprint(Base64::encode(employer.publicKey())), PayslipSignature::fingerprint(key));
    // 31 bytes are no usable Ed25519 key, yet they decode, and that is enough for a code.
    EXPECT_EQ(PayslipSignature::fingerprint(Base64URL::encode(employer.publicKey().first(31))).size(), 7);
    // Forty characters hold 30 bytes; the 41st adds six bits, too few for another byte, so the
    // text does not decode.
    EXPECT_EQ(PayslipSignature::fingerprint(key.left(41)), QString()); // length 1 modulo 4
}

TEST(PayslipSignature, JudgementAgainstThePinnedKey)
{
    const auto employer = Ed25519PrivateKey::generate();
    const PayslipSignature good = signedBy(employer);
    // A real signature by the same employer over other bytes: well formed, but wrong for this
    // file.
    const PayslipSignature bad { good.key, signedBy(employer, company, name, "other").sig };
    const QString other = Base64URL::encode(Ed25519PrivateKey::generate().publicKey());
    // The same key in standard Base64 is another text, so it counts as changed.
    const QString standardForm = Base64::encode(employer.publicKey());
    const std::optional<QString> none;
    using J = PayslipSignature::Judgement;

    struct Row {
        std::optional<PayslipSignature> signature;
        std::optional<QString> pinned;
        // The key in the verdict is the signer's for valid and changed, but the old pin for
        // invalid and missing, so a bad signature cannot displace a pin.
        J expected;
    } rows[] = {
        { good, none, J { Status::valid, good.key } },
        { good, good.key, J { Status::valid, good.key } },
        { good, other, J { Status::changed, good.key } },
        { good, standardForm, J { Status::changed, good.key } },
        { bad, other, J { Status::invalid, other } },
        { bad, none, J { Status::invalid, none } },
        { PayslipSignature { good.key.left(41), good.sig }, none, J { Status::invalid, none } },
        { std::nullopt, other, J { Status::missing, other } },
        { std::nullopt, none, J {} },
    };
    for (const Row& row : rows)
        EXPECT_EQ(PayslipSignature::check(row.signature, company, name, file, row.pinned), row.expected)
            << (row.pinned ? row.pinned->toStdString() : "no pin");

    for (const Status status : { Status::valid, Status::changed, Status::invalid, Status::missing })
        EXPECT_EQ(PayslipSignature::fromRawValue(PayslipSignature::rawValue(status)), status);
    // Text that matches no raw value gives nothing rather than a fallback status.
    EXPECT_FALSE(PayslipSignature::fromRawValue(u"Valid"));
}
