/*
 * Checks the sealed envelope from both ends: its byte layout, what it is bound to, and which error
 * each kind of bad input raises. The first tests seal a buffer in one call and open it again, then
 * vary the bytes, key or context. The last test builds the same format in pieces through a file
 * sealer and reads it back through a file opener, so both routes must agree byte for byte. An
 * envelope is one version byte, a 12-byte nonce, ciphertext as long as the plaintext, and a
 * 16-byte tag, which makes 29 bytes of overhead.
 */
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/EnvelopePieces.h"
#include "kit/crypto/FileKey.h"
#include "support/TestUtil.h"

using namespace kestrovalen;

namespace {

// Takes the array by value, so the caller's envelope stays intact and can be damaged afresh at the
// next index.
QByteArray flipped(QByteArray data, qsizetype index)
{
    data[index] = char(data[index] ^ 0x01);
    return data;
}

} // namespace

TEST(Envelope, LayoutAndRoundTrip)
{
    const SymmetricKey key = SymmetricKey::random();
    // The sizes sit around the 16-byte cipher block (15, 16, 17) and add the empty, single-byte
    // and one-mebibyte cases; no padding may show up in any of them.
    for (const qsizetype size : {0, 1, 15, 16, 17, 4096, 1 << 20}) {
        const QByteArray plain = secureRandomBytes(size);
        const QByteArray sealed = Envelope::seal(plain, key, u"ctx");
        ASSERT_EQ(sealed.size(), 29 + size);
        EXPECT_EQ(sealed.at(0), 1);
        EXPECT_EQ(Envelope::open(sealed, key, u"ctx"), plain) << size;
    }
}

TEST(Envelope, FreshNonceEverySeal)
{
    const SymmetricKey key = SymmetricKey::random();
    const QByteArray a = Envelope::seal("same", key, u"ctx");
    const QByteArray b = Envelope::seal("same", key, u"ctx");
    // Bytes 1 to 12 are the nonce. Repeating one under the same key would break the cipher's
    // secrecy and authentication, so equal plaintexts must still get different nonces.
    EXPECT_NE(a.mid(1, 12), b.mid(1, 12));
    EXPECT_EQ(Envelope::open(a, key, u"ctx"), Envelope::open(b, key, u"ctx"));
}

// Sealing empty data gives 29 bytes; they must open again (archives carry empty files).
TEST(Envelope, EmptyPlaintextOpens)
{
    const SymmetricKey key = SymmetricKey::random();
    const QByteArray sealed = Envelope::seal({}, key, u"ctx");
    ASSERT_EQ(sealed.size(), 29);
    EXPECT_TRUE(Envelope::open(sealed, key, u"ctx").isEmpty());
}

TEST(Envelope, RefusesShortOrNewerVersionBeforeDecrypting)
{
    const SymmetricKey key = SymmetricKey::random();
    QByteArray sealed = Envelope::seal("payload", key, u"ctx");
    sealed[0] = 2;
    // One input is empty, one has the right version byte but is a byte below the 29-byte minimum,
    // and one is complete but carries version 2. Length and version problems share a single error
    // case.
    for (const QByteArray& bad : {QByteArray(), QByteArray(28, '\1'), sealed}) {
        const auto error = test::expectThrow<CryptoError>([&] { (void)Envelope::open(bad, key, u"ctx"); });
        EXPECT_EQ(error.errorCase(), CryptoError::Case::unsupportedVersion);
        EXPECT_STREQ(error.what(), "Diese Daten stammen aus einer neueren Kestrovalen-Version.");
    }
}

TEST(Envelope, EveryChangedByteWrongKeyOrContextFailsAuthentication)
{
    const SymmetricKey key = SymmetricKey::random();
    const QByteArray sealed = Envelope::seal("attack at dawn", key, u"file|a");
    auto expectAuthFailure = [](auto&& f) {
        const auto error = test::expectThrow<CryptoError>(f);
        EXPECT_EQ(error.errorCase(), CryptoError::Case::authenticationFailed);
    };
    // Starts at 1 because byte 0 is the version, which has its own error case. The 14-byte text
    // gives a 43-byte envelope, so nonce, ciphertext and tag bytes 1 to 42 are each flipped once.
    for (qsizetype i = 1; i < sealed.size(); ++i)
        expectAuthFailure([&] { (void)Envelope::open(flipped(sealed, i), key, u"file|a"); });
    expectAuthFailure([&] { (void)Envelope::open(sealed, SymmetricKey::random(), u"file|a"); });
    expectAuthFailure([&] { (void)Envelope::open(sealed, key, u"file|b"); });
    // 42 bytes still exceed the minimum length, so this fails at the tag and not at the length
    // check.
    expectAuthFailure([&] { (void)Envelope::open(sealed.left(sealed.size() - 1), key, u"file|a"); });
    EXPECT_EQ(CryptoError(CryptoError::Case::authenticationFailed).message(),
              QStringLiteral("Entschlüsselung fehlgeschlagen. Falscher Schlüssel oder manipulierte Daten."));
    EXPECT_EQ(CryptoError(CryptoError::Case::malformed).message(), QStringLiteral("Verschlüsselte Daten sind beschädigt."));
}

TEST(Envelope, AssociatedDataIsProtocolLabelBarAndContext)
{
    // The context is appended as it stands, and a bar inside it is not escaped.
    EXPECT_EQ(Envelope::associatedData(u"meta|x"), QByteArray("kestrovalen-v1|meta|x"));
}

// Pieces make and read exactly the whole form: a file sealed in pieces
// opens whole, one sealed whole opens in pieces, and a changed byte or the
// wrong item fails at the tag.
TEST(Envelope, PiecesMatchTheWholeForm)
{
    const FileKey key;
    const QUuid item = QUuid::createUuid();
    QByteArray file(100'003, Qt::Uninitialized);
    for (qsizetype i = 0; i < file.size(); ++i)
        file[i] = char(i * 7);

    const auto sealer = fileSealer(key, item);
    QByteArray sealed = sealer->head().toByteArray();
    // Pieces grow as 1, 3, 9 and so on, so their edges fall off the cipher's block boundaries.
    // After eleven pieces the offset is 88573, and the twelfth is cut from 177147 to the remaining
    // 11430 bytes.
    for (qsizetype at = 0, piece = 1; at < file.size(); at += piece, piece *= 3) {
        const QByteArrayView part = QByteArrayView(file).sliced(at, std::min(piece, file.size() - at));
        QByteArray out(part.size(), Qt::Uninitialized);
        sealer->update(part, out.data());
        sealed += out;
    }
    char tag[Envelope::tagSize];
    // The tag covers everything passed to update, so it can be taken only after the last piece,
    // and it goes behind the ciphertext.
    sealer->finish(tag);
    sealed.append(tag, Envelope::tagSize);
    EXPECT_EQ(sealed.size(), file.size() + Envelope::overhead);
    EXPECT_EQ(key.open(sealed, item), file);

    const auto openInPieces = [&](const QByteArray& envelope, const QUuid& id) {
        const auto opener = fileOpener(key, QByteArrayView(envelope).first(Envelope::headSize), id);
        const QByteArrayView cipher = QByteArrayView(envelope).sliced(Envelope::headSize, envelope.size() - Envelope::overhead);
        QByteArray plain(cipher.size(), Qt::Uninitialized);
        // The fixed split needs at least 4096 ciphertext bytes; the 100003-byte file gives plenty.
        opener->update(cipher.first(4096), plain.data());
        opener->update(cipher.sliced(4096), plain.data() + 4096);
        // By now plain already holds decrypted but unauthenticated bytes. A wrong tag throws here,
        // so they never reach the caller.
        opener->finish(QByteArrayView(envelope).last(Envelope::tagSize));
        return plain;
    };
    const QByteArray whole = key.seal(file, item);
    EXPECT_EQ(openInPieces(whole, item), file);
    QByteArray changed = whole;
    // With a 13-byte head this is ciphertext byte 4987, which lies in the second piece handed to
    // the opener.
    changed[5000] = char(changed[5000] ^ 0x10);
    EXPECT_THROW(openInPieces(changed, item), CryptoError);
    EXPECT_THROW(openInPieces(whole, QUuid::createUuid()), CryptoError);
}
