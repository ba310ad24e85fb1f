/*
 * Compares Sha256 with published digests and with OpenSSL's result for the same bytes. Data goes
 * in whole through hex(), piece by piece through update(), or for two digests at once through
 * updateBoth(), and finish() gives the digest. However the input is cut, the result has to equal
 * one hash over the joined bytes.
 */
#include "kit/crypto/Sha256.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

using namespace kestrovalen;

namespace {

// OpenSSL's one-call digest serves as the independent answer. It writes the full 32 bytes, so the
// buffer can start uninitialized.
QByteArray reference(QByteArrayView data)
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char*>(digest.data()), &length,
        EVP_sha256(), nullptr);
    return digest;
}

// The bytes differ on every run, so a failure message can name the lengths involved but not the
// data.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(QRandomGenerator::global()->generate());
    return bytes;
}

} // namespace

TEST(Sha256Test, KnownAnswers)
{
    // The third message is 56 bytes long, so the padding no longer fits its 64-byte block and
    // spills into a second. The million bytes fill 15625 blocks exactly, which leaves the padding
    // a block of its own.
    const struct {
        QByteArray message;
        const char* digest;
    } cases[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { QByteArray(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    for (const auto& [message, digest] : cases)
        EXPECT_EQ(Sha256::hex(message), QString::fromLatin1(digest)) << message.size() << " bytes";
}

// Every length around the block and padding edges, fed in uneven pieces.
TEST(Sha256Test, PiecesOfAnyLengthEqualOneHash)
{
    const QByteArray data = randomBytes(1000);
    for (qsizetype length = 0; length <= 300; ++length) {
        const QByteArrayView message(data.constData(), length);
        Sha256 pieces;
        // Steps run 1, 4, 13, 40, 50, 9 and so on, between 1 and 71, so pieces fall both short of
        // a block and beyond one. The step is never zero, which keeps the loop moving, and the
        // last piece is cut to what remains.
        for (qsizetype done = 0, step = 1; done < length; done += step, step = step * 3 % 71 + 1)
            pieces.update(message.sliced(done, std::min(step, length - done)));
        ASSERT_EQ(pieces.finish(), reference(message)) << length << " bytes";
    }
}

// Two digests taken together, each at its own offset within a block and with
// pieces of other sizes, equal each taken alone.
TEST(Sha256Test, TwoDigestsTakenTogetherEqualEachAlone)
{
    const QByteArray first = randomBytes(600 << 10);
    const QByteArray second = randomBytes(600 << 10);
    // Bytes already taken by each digest before the joint calls: none, part of a block, one byte
    // short of a block, or a full block.
    const std::vector<std::pair<qsizetype, qsizetype>> leads { { 0, 0 }, { 28, 0 }, { 0, 63 }, { 5, 64 }, { 100, 3 } };
    // One side may get nothing while the other moves on. With the longest lead the first digest
    // reaches 442534 bytes, well inside the 614400 prepared, so the slices stay in range.
    const std::vector<std::pair<qsizetype, qsizetype>> pieces {
        { 128 << 10, 128 << 10 }, { 1, 200 }, { 64, 64 }, { 4097, 4000 }, { 0, 130 }, { 300 << 10, 17 },
    };
    for (const auto& [firstLead, secondLead] : leads) {
        Sha256 a;
        Sha256 b;
        a.update(QByteArrayView(first).first(firstLead));
        b.update(QByteArrayView(second).first(secondLead));
        qsizetype atA = firstLead;
        qsizetype atB = secondLead;
        for (const auto& [sizeA, sizeB] : pieces) {
            Sha256::updateBoth(a, QByteArrayView(first).sliced(atA, sizeA), b, QByteArrayView(second).sliced(atB, sizeB));
            atA += sizeA;
            atB += sizeB;
        }
        // The offsets have added up the lead and the pieces, so this prefix is exactly what the
        // digest was fed.
        EXPECT_EQ(a.finish(), reference(QByteArrayView(first).first(atA))) << firstLead << "/" << secondLead;
        EXPECT_EQ(b.finish(), reference(QByteArrayView(second).first(atB))) << firstLead << "/" << secondLead;
    }
}
