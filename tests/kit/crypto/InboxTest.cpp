/*
 * Checks the keys and message format by which a sender can seal a file to an account's inbox using
 * only its public key. The key pair is derived from the recovery key, so equal recovery keys give
 * equal inboxes. Messages are built by the format helpers in the test support code and opened by
 * InboxKeys, which first decrypts, then reads a length-prefixed JSON header and takes the rest as
 * the file. The refusal test follows those stages in order, since each one reports its own error
 * type.
 */
#include "kit/crypto/InboxKeys.h"

#include "kit/core/AnswerDecodingError.h"
#include "kit/core/Base64.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/RecoveryKey.h"
#include "support/FormatPeers.h"
#include "support/TestUtil.h"

#include <QtEndian>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// Puts a four-byte big-endian length before the header. With the default of -1 it is the true
// size; a value of zero or more replaces it, so a test can announce more bytes than follow.
QByteArray lengthPrefixed(const QByteArray& header, qint64 announced = -1)
{
    QByteArray out(4, '\0');
    qToBigEndian(quint32(announced < 0 ? header.size() : announced), out.data());
    return out + header;
}

} // namespace

TEST(Inbox, KeysFollowTheRecoveryKey)
{
    const RecoveryKey recoveryKey(QByteArray(32, '\x11'));
    const InboxKeys keys(recoveryKey);
    EXPECT_EQ(keys.publicKey(), InboxKeys(RecoveryKey(QByteArray(32, '\x11'))).publicKey());
    // A default-constructed RecoveryKey is random, so this compares against an unrelated inbox.
    EXPECT_NE(keys.publicKey(), InboxKeys(RecoveryKey()).publicKey());
    // The private key is HKDF(recovery key, "kestrovalen-v1", "inbox-key") taken as it is.
    SymmetricKey raw;
    (void)SymmetricKey::fromBytes(Hkdf::sha256(recoveryKey.key().view(), "kestrovalen-v1", "inbox-key", 32), &raw);
    EXPECT_EQ(keys.publicKey(), X25519PrivateKey(raw).publicKey());

    const QString code = keys.checkCode();
    EXPECT_EQ(code, checkCode("kestrovalen-v1|inbox|", keys.publicKey()));
    // The static form needs only the public key, so a sender can compute the same code as the
    // owner and compare the two. It has two groups of three characters with a dash at index 3.
    EXPECT_EQ(code, InboxKeys::checkCode(keys.publicKey()));
    EXPECT_EQ(code.size(), 7);
    EXPECT_EQ(code.at(3), u'-');
}

TEST(Inbox, OpensWhatAnEmployerSealed)
{
    const RecoveryKey recoveryKey;
    const InboxKeys keys(recoveryKey);
    // The unknown field "extra" must be skipped, so that headers with added fields still open.
    const QByteArray header = R"({"name":"Abrechnung März.pdf","type":"application/pdf","company":"Muster GmbH","extra":1,)"
                              R"("signature":{"key":"a2V5","sig":"c2ln"}})";
    const auto message = keys.open(test::inboxMessage(header, "%PDF-1.7", keys.publicKey()));
    EXPECT_EQ(message.header, (InboxKeys::Header { QStringLiteral("Abrechnung März.pdf"), QStringLiteral("application/pdf"),
                                                   QStringLiteral("Muster GmbH"), PayslipSignature { QStringLiteral("a2V5"), QStringLiteral("c2ln") } }));
    EXPECT_EQ(message.file, "%PDF-1.7");

    // A null signature counts as no signature, and a message may end right after its header,
    // giving an empty file.
    const auto unsigned_ = keys.open(test::inboxMessage(R"({"name":"n","type":"image/jpeg","company":"c","signature":null})", {}, keys.publicKey()));
    EXPECT_FALSE(unsigned_.header.signature);
    EXPECT_TRUE(unsigned_.file.isEmpty());

    // The header encoder writes what the reader reads.
    const InboxKeys::Header written { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), PayslipSignature { QStringLiteral("k"), QStringLiteral("s") } };
    EXPECT_EQ(keys.open(test::inboxMessage(InboxKeys::encode(written), "f", keys.publicKey())).header, written);
}

TEST(Inbox, Refusals)
{
    const InboxKeys keys { RecoveryKey() };
    const QByteArray header = R"({"name":"n","type":"t","company":"c"})";
    const QByteArray garbage = secureRandomBytes(61);

    auto damaged = [&](const QByteArray& message) {
        const auto failure = test::expectThrow<InboxKeys::Failure>([&] { (void)keys.open(message); });
        EXPECT_EQ(failure.message(), QStringLiteral("Die Abrechnung vom Arbeitgeber ist beschädigt."));
    };
    // The shortest possible message is 61 bytes: a 32-byte public key and the 29 bytes of an empty
    // envelope. This one is a byte short.
    damaged(garbage.first(60));
    // Decrypts properly, but three bytes cannot hold the four-byte length.
    damaged(test::inboxEnvelope("abc", keys.publicKey()));
    // The prefix announces 100 header bytes while only 50 follow, so the announced length must be
    // checked before the header is cut out.
    damaged(test::inboxEnvelope(lengthPrefixed(QByteArray(50, ' '), 100), keys.publicKey()));

    // 61 bytes pass the length test and fail in the envelope.
    (void)test::expectThrow<CryptoError>([&] { (void)keys.open(garbage); });
    // One message is sealed to a different inbox, the other is built with the helper's swapKeys
    // switch on. Both are well formed, so only the tag can reject them.
    for (const QByteArray& message : {
             test::inboxMessage(header, "f", InboxKeys(RecoveryKey()).publicKey()),
             test::inboxMessage(header, "f", keys.publicKey(), /*swapKeys=*/true) }) {
        EXPECT_EQ(test::expectThrow<CryptoError>([&] { (void)keys.open(message); }).errorCase(), CryptoError::Case::authenticationFailed);
    }
    QByteArray changed = test::inboxMessage(header, "f", keys.publicKey());
    // The public key takes bytes 0 to 31 and the envelope head 32 to 44, so byte 50 is ciphertext.
    changed[50] = char(changed[50] ^ 1);
    EXPECT_EQ(test::expectThrow<CryptoError>([&] { (void)keys.open(changed); }).errorCase(), CryptoError::Case::authenticationFailed);

    // An unreadable header is the JSON reader's failure, not "damaged".
    for (const QByteArray& plain : {
             lengthPrefixed({}),
             lengthPrefixed("[1]"),
             lengthPrefixed(R"({"name":"n","type":"t"})"),
             lengthPrefixed(R"({"name":"n","type":"t","company":3})"),
             lengthPrefixed(R"({"name":"n","type":"t","company":"c","signature":{"key":"k"}})") })
        (void)test::expectThrow<AnswerDecodingError>([&] { (void)keys.open(test::inboxEnvelope(plain, keys.publicKey())); });
}
