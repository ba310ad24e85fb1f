// What the application has the reader process do besides reading imports:
// the pages of a document to be shown, a scan made smaller, the share stamp,
// the PDF of a scan and a picture. Each runs in the real reader; the results
// are checked with Poppler here, where a test may parse.
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/ScanProcessor.h"
#include "kit/reader/Reader.h"
#include "kit/reader/ReaderProtocol_p.h"

#include "support/HostileFiles.h"
#include "support/RecognitionFixtures.h"

#include <QBuffer>
#include <QPainter>

#include <poppler-qt6.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

std::unique_ptr<Poppler::Document> opened(const std::optional<QByteArray>& pdf)
{
    return pdf ? Poppler::Document::loadFromData(*pdf) : nullptr;
}

QString allText(const Poppler::Document& document)
{
    QString text;
    for (int index = 0; index < document.numPages(); ++index)
        text += std::unique_ptr<Poppler::Page>(document.page(index))->text(QRectF()) + QLatin1Char('\n');
    return text;
}

TEST(ReaderWork, PagesAreLaidOutAndDrawnAtTheWidthAsked)
{
    // A portrait page, a landscape one, and one turned by its /Rotate.
    const QByteArray pdf = objectsPdf({"<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Rotate 90 >>"});
    Reader::Pages pages(pdf, readerTimeStandsStill());
    const QList<QSizeF> sizes = pages.layout();
    ASSERT_EQ(sizes, (QList<QSizeF> {QSizeF(595, 842), QSizeF(842, 595), QSizeF(100, 200)}));
    EXPECT_EQ(pages.pageCount(), 3);
    for (int index = 0; index < 3; ++index) {
        const QImage image = pages.page(index, 300);
        EXPECT_EQ(image.width(), 300) << index;
        EXPECT_NEAR(image.height(), 300 * sizes[index].height() / sizes[index].width(), 1) << index;
    }
    EXPECT_TRUE(pages.page(3, 300).isNull());

    // Bytes that do not open say why, as an import of them would; a PDF
    // without pages has none to lay out.
    try {
        (void)Reader::Pages("kein PDF", readerTimeStandsStill()).layout();
        ADD_FAILURE() << "bytes that are no PDF were laid out";
    } catch (const RecognizerError& error) {
        EXPECT_EQ(error.errorCase(), RecognizerError::Case::unreadable);
    }
    EXPECT_TRUE(Reader::Pages(textPdf({}), readerTimeStandsStill()).layout().isEmpty());
}

TEST(ReaderWork, ScansAreCompactedStampedAndBuiltInTheReader)
{
    // A scan: one page of a picture with text, at 300 dpi.
    const QByteArray scan = imagePdf({textImage({QStringLiteral("Lohnsteuerbescheinigung 2024")}, 300)}, 300);
    const std::optional<QByteArray> smaller = Reader::compactScan(scan, 150, QStringLiteral("Scan"), readerTimeStandsStill());
    ASSERT_TRUE(smaller);
    EXPECT_LT(smaller->size(), scan.size());
    const auto compacted = opened(smaller);
    ASSERT_TRUE(compacted);
    EXPECT_EQ(compacted->numPages(), 1);
    // Real text, and bytes that are no PDF, are not compacted.
    EXPECT_FALSE(Reader::compactScan(textPdf({{QString(81, QLatin1Char('x'))}}), 150, {}, readerTimeStandsStill()));
    EXPECT_FALSE(Reader::compactScan("kein PDF", 150, {}, readerTimeStandsStill()));

    // The stamp is drawn on every page; what is no PDF stays unstamped.
    const std::optional<QByteArray> stamped = Reader::watermark(
        textPdf({{QStringLiteral("Seite eins")}, {QStringLiteral("Seite zwei")}}), QStringLiteral("Nur für die Bank"),
        QStringLiteral("Lohn.pdf"), readerTimeStandsStill());
    const auto stampedDocument = opened(stamped);
    ASSERT_TRUE(stampedDocument);
    EXPECT_EQ(stampedDocument->numPages(), 2);
    EXPECT_TRUE(allText(*stampedDocument).contains(QStringLiteral("Nur für die Bank")));
    EXPECT_TRUE(allText(*stampedDocument).contains(QStringLiteral("Seite zwei")));
    EXPECT_FALSE(Reader::watermark("kein PDF", QStringLiteral("Zweck"), {}, readerTimeStandsStill()));

    // Scanned pages become one PDF, each page at its own size.
    const QImage sheet = textImage({QStringLiteral("Seite")}, 150);
    QList<ScanPage> pages;
    for (const double dpi : {150.0, 300.0})
        pages << ScanPage(QUuid::createUuid(), *ScanProcessor::encodeJPEG(sheet, 0.75), {}, sheet.width(),
            sheet.height(), dpi, {}, false);
    const auto built = opened(Reader::scanPdf(pages, readerTimeStandsStill()));
    ASSERT_TRUE(built);
    ASSERT_EQ(built->numPages(), 2);
    EXPECT_NEAR(std::unique_ptr<Poppler::Page>(built->page(0))->pageSizeF().width(), sheet.width() * 72 / 150.0, 0.01);
    EXPECT_NEAR(std::unique_ptr<Poppler::Page>(built->page(1))->pageSizeF().width(), sheet.width() * 72 / 300.0, 0.01);
    EXPECT_FALSE(Reader::scanPdf({}, readerTimeStandsStill()));
}

TEST(ReaderWork, APictureIsDecodedInTheReaderAndComesBackSmall)
{
    QImage photo(800, 400, QImage::Format_RGB32);
    photo.fill(Qt::white);
    QPainter(&photo).fillRect(0, 0, 400, 400, Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&buffer, "PNG"));
    const QImage picture = Reader::picture(png, 256, readerTimeStandsStill());
    ASSERT_EQ(picture.size(), QSize(256, 128));
    EXPECT_EQ(QColor(picture.pixel(10, 64)).red(), 255);
    EXPECT_EQ(QColor(picture.pixel(10, 64)).green(), 0);
    EXPECT_TRUE(Reader::picture("kein Bild", 256, readerTimeStandsStill()).isNull());
}

TEST(ReaderWork, AnswersWithUnusablePageSizesAreRefused)
{
    using namespace detail::reader;
    Answer answer;
    answer.pageCount = 2;
    answer.pageSizes = {QSizeF(595, 842), QSizeF(0, 0)};
    Request layout;
    layout.kind = Kind::layout;
    const Expected expected = expectedFor(layout, 0);
    const std::optional<Answer> sound = decodeAnswer(encode(answer), expected);
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->pageSizes, answer.pageSizes);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const QList<QSizeF>& sizes : {QList<QSizeF> {QSizeF(595, 842), QSizeF(1, 1), QSizeF(1, 1)},
             QList<QSizeF> {QSizeF(nan, 842)}, QList<QSizeF> {QSizeF(595, -1)}}) {
        answer.pageSizes = sizes;
        EXPECT_FALSE(decodeAnswer(encode(answer), expected)) << sizes.size();
    }

    // Scanned pages travel with what their PDF needs, and nothing else.
    const ScanPage page(QUuid::createUuid(), "jpeg", "thumbnail", 100, 200, 150, {}, false);
    const std::optional<QList<ScanPage>> unpacked = unpackScanPages(packScanPages({page, page}));
    ASSERT_TRUE(unpacked);
    ASSERT_EQ(unpacked->size(), 2);
    EXPECT_EQ(unpacked->at(1).jpeg, QByteArray("jpeg"));
    EXPECT_EQ(unpacked->at(1).pixelHeight, 200);
    EXPECT_DOUBLE_EQ(unpacked->at(1).dpi, 150);
    EXPECT_TRUE(unpacked->at(1).thumbnail.isEmpty());
    EXPECT_FALSE(unpackScanPages(packScanPages({page}).chopped(1)));
    EXPECT_FALSE(unpackScanPages(QByteArray::fromHex("7fffffffffffffff")));
}

} // namespace
