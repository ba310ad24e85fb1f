// An answer holds what its request allows and no more: the pages the file
// can have and were read, the text the application holds of them, the PDF
// its bytes and pixels can make, a preview of a preview's pixels. At each
// bound it is taken; one past it, it is refused.
#include "kit/reader/ReaderProtocol_p.h"

#include <QImage>

#include <gtest/gtest.h>

#include <functional>

using namespace kestrovalen;
using namespace kestrovalen::detail::reader;

namespace {

constexpr qint64 kLargestFile = qint64(200) << 20;

Request readOf(const QByteArray& bytes, bool image, int maxPages = 100, int width = 0)
{
    Request request;
    request.kind = Kind::read;
    request.bytes = bytes;
    request.image = image;
    request.maxPages = maxPages;
    request.width = width;
    return request;
}

Request madeFrom(Kind kind, qsizetype bytes)
{
    Request request;
    request.kind = kind;
    request.bytes = QByteArray(bytes, 'x');
    return request;
}

Answer pages(qint64 count, qint64 read)
{
    Answer answer;
    answer.pageCount = count;
    answer.pagesRead = read;
    return answer;
}

Answer withPdf(qint64 bytes, qint64 pagesRead = 0)
{
    Answer answer = pages(pagesRead, pagesRead);
    answer.pdf = "%PDF-" + QByteArray(bytes - 5, ' ');
    return answer;
}

// Lines on the first `count` pages, one on each, as long as they may be
// while all of them take no more than `bytes` as the application holds
// them; with `extra`, one character more.
Answer withTextOn(qint64 count, qint64 bytes, qint64 extra = 0)
{
    Answer answer = pages(count, count);
    for (qint64 page = 0; page < count; ++page) {
        const qint64 share = page + 1 < count ? bytes / count : bytes - heldBytes(answer.lines);
        const qint64 length = (share - TextLine::heldBytes(0)) / 4 + (page + 1 < count ? 0 : extra);
        answer.lines << TextLine {QString(length, QLatin1Char('a')), page, 0.1, 0.1, 0.5, 0.02};
    }
    return answer;
}

Answer withPreview(int width, int height)
{
    Answer answer = pages(1, 1);
    answer.image = QImage(width, height, QImage::Format_RGB32);
    return answer;
}

TEST(ReaderAnswer, EachAnswerIsTakenAtItsBoundAndRefusedPastIt)
{
    const QByteArray tiny = "sechzehn Zeichen"; // 16 bytes, no PDF: an image to the reader
    const QByteArray tiff = QByteArray("II*\0", 4) + QByteArray(28, '\0'); // 12 directories' room
    const QByteArray pdf = "%PDF-1.4\n%%EOF\n";
    const QByteArray small = "%PDF-1.4\n" + QByteArray(54, ' ') + '\n'; // 64 bytes: 16 pages at most
    const qint64 tinyImagePdf = (qint64(4) << 20) + 16 * 4096;
    const struct {
        const char* what;
        Request request;
        std::function<Answer(qint64 extra)> answer; // at the bound with extra 0
    } cases[] = {
        {"an image other than a TIFF has one page", readOf(tiny, true), [](qint64 extra) { return pages(1 + extra, 1); }},
        {"a TIFF no more pages than directories fit in it", readOf(tiff, true),
            [](qint64 extra) { return pages(12 + extra, 12); }},
        {"a BigTIFF likewise", readOf(QByteArray("MM\0+", 4) + QByteArray(28, '\0'), false),
            [](qint64 extra) { return pages(12 + extra, 12); }},
        {"the PDF of 16 bytes of image", readOf(tiny, false), [&](qint64 extra) { return withPdf(tinyImagePdf + extra, 1); }},
        {"lines on the pages read only", readOf(pdf, false),
            [](qint64 extra) {
                Answer answer = pages(2, 1);
                answer.lines << TextLine {QStringLiteral("Seite"), extra, 0.1, 0.1, 0.5, 0.02};
                return answer;
            }},
        {"a page read in part, where its text was cut", readOf(pdf, false),
            [](qint64 extra) {
                Answer answer = pages(2, 0);
                answer.textCut = extra == 0;
                answer.lines << TextLine {QStringLiteral("Anfang"), 0, 0.1, 0.1, 0.5, 0.02};
                return answer;
            }},
        {"the text of one page read", readOf(pdf, false, 1),
            [](qint64 extra) { return withTextOn(1, kMaxPageText, extra); }},
        {"the text of the pages a read asks for, however many, no more than an answer brings", readOf(small, false),
            [](qint64 extra) { return withTextOn(5, kMaxAnswerText, extra); }},
        {"a PDF no more pages than its bytes hold", readOf(small, false),
            [](qint64 extra) { return pages(16 + extra, 1); }},
        {"the first page's preview", readOf(pdf, false, 100, 1000),
            [](qint64 extra) { return withPreview(1000, int(kMaxPreviewPixels / 1000 + extra)); }},
        {"a stamped PDF of a small one", madeFrom(Kind::stamp, 1000),
            [](qint64 extra) { return withPdf(2 * 1000 + kMadeSlack + extra); }},
        {"a compacted scan", madeFrom(Kind::compact, 1000), [](qint64 extra) { return withPdf(2 * 1000 + kMadeSlack + extra); }},
        {"the scan of 16 bytes of image", madeFrom(Kind::scan, 16),
            [&](qint64 extra) {
                Answer answer;
                answer.jpeg = QByteArray(tinyImagePdf + extra, 'j');
                return answer;
            }},
    };
    for (const auto& row : cases) {
        const Expected expected = expectedFor(row.request, kLargestFile);
        EXPECT_TRUE(decodeAnswer(encode(row.answer(0)), expected)) << row.what;
        EXPECT_FALSE(decodeAnswer(encode(row.answer(1)), expected)) << row.what;
    }

    // A large PDF holds what pages it says, up to what its bytes hold; its
    // lines are still on the pages read, at most the request's, and its
    // text is what the reading has left, which the request says too: one
    // past it is refused for its text.
    const QByteArray large = "%PDF-1.4\n" + QByteArray(400'000, ' ');
    Request request = readOf(large, false, 100);
    Expected fromPdf = expectedFor(request, kLargestFile);
    EXPECT_TRUE(decodeAnswer(encode(pages(100'000, 100)), fromPdf));
    EXPECT_FALSE(decodeAnswer(encode(pages(100'000, 101)), fromPdf));
    EXPECT_EQ(fromPdf.textBytes, kMaxAnswerText);
    withText(request, fromPdf, 1000);
    EXPECT_EQ(request.textBytes, 1000);
    bool tooMuchText = false;
    EXPECT_TRUE(decodeAnswer(encode(withTextOn(2, 1000)), fromPdf, &tooMuchText));
    EXPECT_FALSE(decodeAnswer(encode(withTextOn(2, 1000, 1)), fromPdf, &tooMuchText));
    EXPECT_TRUE(tooMuchText);
    // A large image's PDF is bounded by its pixels and the largest file.
    EXPECT_EQ(expectedFor(readOf(QByteArray(50 << 20, 'x'), true), kLargestFile).pdfBytes, kMaxImagePageBytes);
    EXPECT_EQ(expectedFor(readOf(tiff + QByteArray(50 << 20, 'x'), true), kLargestFile).pdfBytes, kLargestFile);
}

TEST(ReaderAnswer, WhatAReadMayBringIsKnownBeforeItIsAsked)
{
    // The 16-byte file answered at every bound: its PDF, a page of text and
    // the largest preview, packed.
    const Request request = readOf("sechzehn Zeichen", true, 100, 1400);
    const Expected expected = expectedFor(request, kLargestFile);
    const qint64 most = maxReceivedSize(expected);
    EXPECT_GE(most, (qint64(4) << 20) + kMaxPageText + 4 * kMaxPreviewPixels);
    EXPECT_LT(most, qint64(64) << 20);
}

} // namespace
