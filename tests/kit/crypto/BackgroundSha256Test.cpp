#include "kit/crypto/BackgroundSha256.h"
#include "kit/crypto/Sha256.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <vector>

using namespace kestrovalen;

// Pieces small enough to hash at once and large enough to hand over, mixed,
// in one digest after another: each digest equals SHA-256 of its pieces, and
// the buffer a handed piece came from may be reused once the next call was
// made.
TEST(BackgroundSha256Test, DigestsEqualPlainSha256WhateverThePieces)
{
    const std::vector<std::vector<qsizetype>> digests {
        {},
        { 0 },
        { 13 },
        { 13, 128 << 10, 16 },
        { 4 << 20, 4 << 20, 1 },
        { 64 << 10, (64 << 10) - 1, 0, 200 << 10, 5 },
        { (1 << 20) - 1, 1 << 20, 13, 1 << 20 },
    };
    // Before the digest, which may still read it when dropped.
    QByteArray buffer;
    BackgroundSha256 background;
    for (const auto& pieces : digests) {
        background.restart();
        Sha256 expected;
        for (const qsizetype size : pieces) {
            background.wait();
            buffer.resize(size);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(buffer.data()), size / 4);
            if (size > 0)
                buffer[size - 1] = char(size);
            background.update(buffer);
            expected.update(buffer);
        }
        EXPECT_EQ(background.finish(), expected.finish()) << pieces.size() << " pieces";
    }
    // Dropped with a large piece in hand: it waits for that piece.
    background.restart();
    background.update(buffer);
}

// A second digest taken beside the first, piece by piece, in pieces hashed
// at once and handed over alike; both equal plain SHA-256 of their pieces.
TEST(BackgroundSha256Test, ASecondDigestTakenAlongEqualsPlainSha256)
{
    const std::vector<std::pair<qsizetype, qsizetype>> pieces {
        { 28, 0 }, { 4 << 20, 4 << 20 }, { 13, 200 }, { (1 << 20) + 7, 1 << 20 }, { 0, 64 << 10 },
    };
    std::vector<QByteArray> held;
    for (const auto& [first, second] : pieces) {
        held.push_back(QByteArray(first, 0));
        held.push_back(QByteArray(second, 0));
    }
    for (QByteArray& piece : held)
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
    Sha256 along;
    BackgroundSha256 background;
    Sha256 expected;
    Sha256 expectedAlong;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        background.updateWith(held[2 * i], along, held[2 * i + 1]);
        expected.update(held[2 * i]);
        expectedAlong.update(held[2 * i + 1]);
    }
    EXPECT_EQ(background.finish(), expected.finish());
    EXPECT_EQ(along.finish(), expectedAlong.finish());
}
