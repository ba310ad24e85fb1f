// Page images from the reader arrive packed: what the reader packs comes
// back pixel for pixel, unpacked as it arrives or kept packed until it is
// shown, and a body that does not fill the image exactly is refused as it
// arrives, never read or written past its end.
#include "kit/reader/ReaderProtocol_p.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>

using namespace kestrovalen::detail::reader;

namespace {

QByteArray frame(FrameType type, const QByteArray& body)
{
    QByteArray head(5, Qt::Uninitialized);
    qToLittleEndian<quint32>(quint32(body.size()), head.data());
    head[4] = char(type);
    return head + body;
}

// The answer to a request for `sent`'s image, its pixels frame holding
// `pixels`, as the application receives it: unpacked, or kept `packed`.
Reception receivedWith(const QImage& sent, const QByteArray& pixels, bool packed)
{
    Answer answer;
    answer.image = sent;
    const QByteArray stream = frame(FrameType::answer, encode(answer)) + frame(FrameType::pixels, pixels);
    Expected expected;
    expected.imageWidth = sent.width();
    expected.packed = packed;
    qsizetype at = 0;
    const auto fill = [&](char* into, qsizetype size) {
        if (size > stream.size() - at)
            return false;
        std::memcpy(into, stream.constData() + at, size_t(size));
        at += size;
        return true;
    };
    return receiveAnswer(fill, expected, [](FrameType) { return true; });
}

// An answer's image as the application makes it from the answer frame.
QImage received(const QImage& sent)
{
    Answer answer;
    answer.image = sent;
    Expected expected;
    expected.imageWidth = sent.width();
    std::optional<Answer> decoded = decodeAnswer(encode(answer), expected);
    return decoded ? decoded->image : QImage();
}

QByteArray words(std::initializer_list<quint32> values)
{
    QByteArray bytes;
    for (quint32 value : values)
        bytes.append(reinterpret_cast<const char*>(&value), 4);
    return bytes;
}

TEST(ReaderPixels, WhatIsPackedComesBackExactly)
{
    // A page: paper, a bar of text, a grey stroke one pixel long, and a
    // photo's noise where no run repeats.
    QImage page(1190, 1683, QImage::Format_RGB32);
    page.fill(Qt::white);
    for (int y = 200; y < 230; ++y)
        for (int x = 100; x < 900; x += 3)
            page.setPixel(x, y, qRgb(0, 0, 0));
    page.setPixel(1189, 1682, qRgb(128, 128, 128));
    QImage photo(301, 207, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, QRandomGenerator::global()->generate() | 0xff000000u);

    QImage dot(1, 1, QImage::Format_RGB32);
    dot.fill(Qt::red);
    for (const QImage& sent : {page, photo, dot}) {
        const QByteArray packed = packPixels(sent);
        EXPECT_LE(packed.size(), maxPackedSize(sent));
        QImage image = received(sent);
        ASSERT_EQ(image.size(), sent.size());
        ASSERT_TRUE(unpackPixels(packed, image));
        EXPECT_EQ(image, sent);

        const Reception unpacked = receivedWith(sent, packed, false);
        ASSERT_TRUE(unpacked.answer);
        EXPECT_EQ(unpacked.answer->image, sent);
        const Reception kept = receivedWith(sent, packed, true);
        ASSERT_TRUE(kept.answer);
        EXPECT_TRUE(kept.answer->image.isNull());
        EXPECT_EQ(kept.answer->packed.pixels, packed);
        EXPECT_EQ(kept.answer->packed.unpacked(), sent);
    }
    // Paper crosses as a small fraction of its pixels.
    EXPECT_LT(packPixels(page).size(), page.sizeInBytes() / 20);
}

TEST(ReaderPixels, BodiesThatDoNotFillTheImageExactlyAreRefused)
{
    const quint32 run = 0x8000'0000u;
    const quint32 white = 0xffffffffu;
    // A 4 × 2 image: eight pixels.
    const struct {
        const char* what;
        QByteArray body;
    } cases[] {
        {"empty", {}},
        {"too few pixels", words({run | 7, white})},
        {"a run past the end", words({run | 9, white})},
        {"literal pixels past the end", words({run | 6, white, 3, white, white, white})},
        {"a count of nothing", words({0, run | 8, white})},
        {"a run without its pixel", words({run | 8})},
        {"literal pixels cut short", words({8, white, white})},
        {"a head cut short", words({run | 8, white}) + QByteArray(2, '\0')},
        {"bytes after the last pixel", words({run | 8, white, run | 1, white})},
        {"longer than any packing of the image", words({run | 8, white}) + QByteArray(48, '\0')},
    };
    const QImage sent(4, 2, QImage::Format_RGB32);
    for (const auto& c : cases) {
        QImage image = received(sent);
        ASSERT_FALSE(image.isNull());
        EXPECT_FALSE(unpackPixels(c.body, image)) << c.what;
        // Refused as it arrives, whether it is unpacked then or kept packed.
        for (const bool packed : {false, true}) {
            const Reception reception = receivedWith(sent, c.body, packed);
            EXPECT_FALSE(reception.answer) << c.what << (packed ? " (kept packed)" : "");
            EXPECT_TRUE(reception.nonsense) << c.what << (packed ? " (kept packed)" : "");
        }
    }
    QImage image = received(QImage(4, 2, QImage::Format_RGB32));
    ASSERT_TRUE(unpackPixels(words({run | 5, white, 3, 1, 2, 3}), image));
    EXPECT_EQ(image.pixel(3, 1), qRgb(0, 0, 3));
    EXPECT_EQ(image.pixel(0, 0), white);
}

} // namespace
