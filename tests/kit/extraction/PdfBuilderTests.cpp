/*
 * Builds PDFs in memory from scan pages, from plain images and by compacting an existing PDF, then
 * opens the results with Poppler to check what a viewer would see. The test pictures are black on
 * the left and white on the right, so sampling one grey level per half shows that a picture
 * arrived and was not mirrored. Page sizes are checked in points, as pixels × 72 / dpi. Input that
 * cannot give a page must yield an empty optional, not an empty PDF.
 */
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/ScanProcessor.h"

#include "support/RecognitionFixtures.h"
#include "support/TestUtil.h"

#include <QDateTime>
#include <QPainter>

#include <poppler-qt6.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// White, with the left half black so that a rendering shows where it went.
QImage halfBlack(int width, int height, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    // The temporary painter is destroyed at the end of this statement, so painting has finished
    // before the image is converted.
    QPainter(&image).fillRect(0, 0, width / 2, height, Qt::black);
    return image.convertToFormat(format);
}

ScanPage scanPage(const QImage& image, double dpi)
{
    const QByteArray jpeg = *ScanProcessor::encodeJPEG(image, 0.75);
    return ScanPage(QUuid::createUuid(), jpeg, {}, image.width(), image.height(), dpi, {}, false);
}

std::unique_ptr<Poppler::Document> open(const std::optional<QByteArray>& pdf)
{
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one;
    // the failure is recorded here and null is returned by hand.
    EXPECT_TRUE(pdf);
    if (!pdf)
        return nullptr;
    auto document = Poppler::Document::loadFromData(*pdf);
    EXPECT_TRUE(document);
    return document;
}

QSizeF pageSize(const Poppler::Document& document, int index)
{
    return std::unique_ptr<Poppler::Page>(document.page(index))->pageSizeF();
}

// Grey level a quarter and three quarters across the middle of a page.
std::pair<int, int> leftAndRight(const Poppler::Document& document, int index)
{
    // 20 dpi is enough: an A4 page becomes about 165 pixels wide, and both samples lie far from
    // the black and white edge in the middle.
    const QImage image = std::unique_ptr<Poppler::Page>(document.page(index))->renderToImage(20, 20);
    const int y = image.height() / 2;
    return {qGray(image.pixel(image.width() / 4, y)), qGray(image.pixel(image.width() * 3 / 4, y))};
}

void expectSize(QSizeF actual, QSizeF expected)
{
    EXPECT_NEAR(actual.width(), expected.width(), 0.01);
    EXPECT_NEAR(actual.height(), expected.height(), 0.01);
}

} // namespace

TEST(PdfBuilderScan, EmbedsEachJpegUnchanged)
{
    const ScanPage a4 = scanPage(halfBlack(2480, 3508), 300);
    const ScanPage grey = scanPage(halfBlack(600, 400, QImage::Format_Grayscale8), 150);
    ScanPage broken = scanPage(halfBlack(100, 100), 300);
    // Only the first two bytes are those of a JPEG. Size and dpi stay valid, so the data alone is
    // the reason to drop this page.
    broken.jpeg = QByteArray("\xFF\xD8 not really a JPEG");
    const std::optional<QByteArray> pdf = PDFBuilder::pdf({a4, broken, grey});
    ASSERT_TRUE(pdf);
    // Finding the exact bytes proves that the JPEG was neither encoded again nor wrapped in
    // another filter.
    EXPECT_TRUE(pdf->contains(a4.jpeg));
    EXPECT_TRUE(pdf->contains(grey.jpeg));

    const auto document = open(pdf);
    // The broken page between the two good ones is skipped, so the grey scan is at index 1.
    ASSERT_EQ(document->numPages(), 2);
    EXPECT_EQ(document->info(QStringLiteral("Creator")), QStringLiteral("Kestrovalen"));
    // 2480 × 72 / 300 = 595.2 and 3508 × 72 / 300 = 841.92; the grey page has its own 150 dpi, so
    // 600 pixels give 288 points.
    expectSize(pageSize(*document, 0), QSizeF(595.2, 841.92));
    expectSize(pageSize(*document, 1), QSizeF(288, 192));
    for (int page = 0; page < 2; ++page) {
        const auto [left, right] = leftAndRight(*document, page);
        // The margins of 40 leave room for JPEG loss.
        EXPECT_LT(left, 40);
        EXPECT_GT(right, 215);
    }
    EXPECT_FALSE(PDFBuilder::pdf(QList<ScanPage>{}));
    EXPECT_FALSE(PDFBuilder::pdf({broken}));
}

TEST(PdfBuilderImages, OnePagePerImageAtTheResolution)
{
    const auto document = open(PDFBuilder::pdf({halfBlack(3000, 2000), QImage(), halfBlack(300, 300)}, 300));
    // The null image gives no page, so the 300 pixel square follows as page 1, 72 points wide.
    ASSERT_EQ(document->numPages(), 2);
    expectSize(pageSize(*document, 0), QSizeF(720, 480));
    expectSize(pageSize(*document, 1), QSizeF(72, 72));
    EXPECT_LT(leftAndRight(*document, 0).first, 40);
    EXPECT_TRUE(document->info(QStringLiteral("Creator")).isEmpty());
    EXPECT_FALSE(PDFBuilder::pdf(QList<QImage>{}, 300));
    EXPECT_FALSE(PDFBuilder::pdf({QImage()}, 300));
    EXPECT_FALSE(PDFBuilder::pdf({halfBlack(10, 10)}, 0));
}

TEST(PdfBuilderImages, TheSameImageGivesTheSameBytes)
{
    // A file made again from the same picture must hash the same, or an
    // employer's image payslip would be filed twice.
    const QList<QImage> page {halfBlack(300, 200)};
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    const std::optional<QByteArray> first = PDFBuilder::pdf(page, 300);
    ASSERT_TRUE(first);
    // Made again in a later second of the clock: a file ID taken from the
    // time would differ.
    std::optional<QByteArray> again;
    do
        again = PDFBuilder::pdf(page, 300);
    while (QDateTime::currentSecsSinceEpoch() <= second);
    EXPECT_EQ(again, first);
    // One more row of pixels must change the bytes, or equal output above would prove nothing.
    EXPECT_NE(PDFBuilder::pdf({halfBlack(300, 201)}, 300), first);
}

TEST(PdfBuilderCompact, RendersScansAgainAtTheResolution)
{
    // an A4 page compacted at 200 dpi is 1653 × 2338 pixels
    const auto compacted = open(PDFBuilder::compactScan(textPdf({{QStringLiteral("Scan")}, {}}), 200));
    ASSERT_EQ(compacted->numPages(), 2);
    // The page takes its size from whole pixels, so 1653 pixels give 595.08 points.
    expectSize(pageSize(*compacted, 0), QSizeF(1653 * 72 / 200.0, 2338 * 72 / 200.0));
    // An empty rectangle asks for the text of the whole page; none is left once the page is a
    // picture.
    EXPECT_TRUE(std::unique_ptr<Poppler::Page>(compacted->page(0))->text(QRectF()).isEmpty());

    // a real scan gets smaller and keeps its picture
    const QByteArray scan = *PDFBuilder::pdf({textImage({QStringLiteral("Lohnsteuerbescheinigung 2024")}, 300), halfBlack(2480, 3508)}, 300);
    const std::optional<QByteArray> smaller = PDFBuilder::compactScan(scan, 150);
    ASSERT_TRUE(smaller);
    // Halving the resolution leaves a quarter of the pixels.
    EXPECT_LT(smaller->size(), scan.size() * 7 / 10);
    EXPECT_LT(leftAndRight(*open(smaller), 1).first, 40);
}

TEST(PdfBuilderCompact, LeavesRealTextAndBrokenFilesAlone)
{
    const QString eighty(80, QLatin1Char('x'));
    // The limit is 80 characters per page, not per file: the first row holds 81 over two pages and
    // is still compacted. Spaces around the text do not count, but a line break does, so 40 + 1 +
    // 40 is too many. One page over the limit keeps the whole file as it is.
    const struct {
        const char* name;
        QByteArray pdf;
        bool compacted;
    } cases[] = {
        {"80 characters", textPdf({{QStringLiteral("x")}, {QStringLiteral("  ") + eighty + QStringLiteral("  ")}}), true},
        {"81 characters on page 2", textPdf({{QStringLiteral("x")}, {eighty + QStringLiteral("y")}}), false},
        {"81 over two lines", textPdf({{eighty.left(40), eighty.left(40)}}), false},
        {"no pages", textPdf({}), false},
        {"no PDF", QByteArray("%PDF-1.4 garbage"), false},
        {"empty", QByteArray(), false},
    };
    for (const auto& row : cases)
        EXPECT_EQ(PDFBuilder::compactScan(row.pdf, 200).has_value(), row.compacted) << row.name;
    // The text is short enough to compact, so the resolution of 0 is what refuses it.
    EXPECT_FALSE(PDFBuilder::compactScan(textPdf({{QStringLiteral("x")}}), 0));
}
