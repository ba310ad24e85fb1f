// Files read by the reader process: images come in upright and at their own
// size, every page of a TIFF is kept, a PDF the reader opens is not refused
// for its structure, and bombs that the pre-check can see are refused before
// any page is drawn.
#include "kit/extraction/Reader.h"
#include "kit/extraction/ReaderError.h"
#include "kit/extraction/RecognizerError.h"

#include "support/HostileFiles.h"
#include "support/RecognitionFixtures.h"
#include "support/TestUtil.h"

#include <QBuffer>
#include <QTransform>

#include <poppler-qt6.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

const QStringList kLetter {QStringLiteral("Mietvertrag Wohnung"), QStringLiteral("Hausverwaltung Elbtal"),
    QStringLiteral("Kaution 1.500,00 EUR"), QStringLiteral("Beginn 1. April 2026"), QStringLiteral("Seite 1 von 1")};

QByteArray jpeg(const QImage& image) { return encoded(image, "JPEG", 90); }

// The size of each page of a PDF in points.
QList<QSizeF> pageSizes(const QByteArray& pdf)
{
    QList<QSizeF> sizes;
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    for (int i = 0; document && i < document->numPages(); ++i)
        sizes << std::unique_ptr<Poppler::Page>(document->page(i))->pageSizeF();
    return sizes;
}

} // namespace

TEST(ReaderProcess, PhotosComeInUprightAndImagesAtTheirOwnResolution)
{
    // An A4 page at 150 dpi, stored turned as a phone stores it, with the tag that turns it back.
    const QImage upright = textImage(kLetter, 150);
    const struct {
        int orientation;
        int storedTurn; // degrees clockwise of the stored picture
    } rows[] = {{3, 180}, {6, -90}, {8, 90}};
    for (const auto& row : rows) {
        const QByteArray photo = withOrientation(jpeg(upright.transformed(QTransform().rotate(row.storedTurn))), row.orientation);
        const Reader::Document read = Reader::read(photo, true, 0, 0, QStringLiteral("Foto.jpg"), ReaderLimits {});
        EXPECT_GE(wordAccuracy(kLetter, read.reading.lines), 0.9) << row.orientation << ": "
                                                                 << texts(read.reading.lines).join('|').toStdString();
        const QList<QSizeF> sizes = pageSizes(read.pdf);
        ASSERT_EQ(sizes.size(), 1);
        EXPECT_NEAR(sizes[0].width(), 595, 1) << row.orientation;
        EXPECT_NEAR(sizes[0].height(), 842, 1) << row.orientation;
    }

    // A fax of three pages at 200 dpi: three A4 pages, each read.
    QList<QImage> fax;
    for (int page = 1; page <= 3; ++page)
        fax << textImage({QStringLiteral("Telefax Seite %1").arg(page), QStringLiteral("Stadtwerke Elbtal")}, 200);
    const Reader::Document pages = Reader::read(tiffPages(fax, 200), false, 0, 0, QStringLiteral("Fax.tif"), ReaderLimits {});
    EXPECT_EQ(pages.reading.pageCount, 3);
    EXPECT_EQ(pageSizes(pages.pdf).size(), 3);
    for (const QSizeF& size : pageSizes(pages.pdf)) {
        EXPECT_NEAR(size.width(), 595, 1);
        EXPECT_NEAR(size.height(), 842, 1);
    }
    QStringList pageLines;
    for (const TextLine& line : pages.reading.lines)
        pageLines << QStringLiteral("%1:%2").arg(line.page).arg(line.text);
    for (int page = 0; page < 3; ++page)
        EXPECT_TRUE(pageLines.contains(QStringLiteral("%1:Telefax Seite %2").arg(page).arg(page + 1)))
            << pageLines.join('|').toStdString();

    // A transparent picture is read on white paper.
    QImage clear = upright.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < clear.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(clear.scanLine(y));
        for (int x = 0; x < clear.width(); ++x)
            line[x] = qGray(line[x]) < 128 ? qRgba(0, 0, 0, 255) : qRgba(0, 0, 0, 0);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    clear.save(&buffer, "PNG");
    EXPECT_GE(wordAccuracy(kLetter, Reader::read(png, true, 0, 0, {}, ReaderLimits {}).reading.lines), 0.9);
}

TEST(ReaderProcess, APdfTheReaderOpensIsReadAndBombsAreRefusedBeforeAnyPage)
{
    // qpdf cannot walk a page tree that contains itself; the reader skips the loop.
    const Reader::Document loop = Reader::read(pageTreeLoopPdf(kLetter), false, 0, 0, {}, ReaderLimits {});
    EXPECT_EQ(texts(loop.reading.lines), kLetter);

    // 74 KB of RunLength runs decode to 1 GiB; a JBIG2 picture of 65536² pixels
    // (512 MiB as a bitmap) hides behind a dictionary that says 1000².
    QByteArray runs;
    for (int i = 0; i < 4096; ++i)
        runs += QByteArray("\x81 ", 2);
    const struct {
        const char* what;
        QByteArray pdf;
    } bombs[] = {
        {"RunLength", contentPdf(deflated(runs, 2048), " /Filter [/FlateDecode /RunLengthDecode]")},
        {"JBIG2", jbig2BombPdf(65536)},
    };
    for (const auto& bomb : bombs) {
        EXPECT_LT(bomb.pdf.size(), 128 * 1024) << bomb.what;
        const RecognizerError error = expectThrow<RecognizerError>(
            [&] { (void)Reader::read(bomb.pdf, false, 0, 0, {}, ReaderLimits {}); });
        EXPECT_EQ(error.errorCase(), RecognizerError::Case::tooComplex) << bomb.what;
    }
}
