// Image files read by the reader process as an import reads them: each page
// laid out at the resolution its file records for it, across and down, else
// as a scan at 300 dpi, and a photo that states a screen's resolution made
// to fit A4; pictures too large and TIFFs of too many pages refused, each
// with its own message.
#include "kit/extraction/RecognizerError.h"
#include "kit/reader/Reader.h"

#include "support/HostileFiles.h"
#include "support/RecognitionFixtures.h"
#include "support/TestUtil.h"

#include <QtEndian>

#include <poppler-qt6.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

QImage white(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

// The file as the import's reader makes it a PDF: the size of each page.
QList<QSizeF> importedPages(const QByteArray& file, const QString& name)
{
    const Reader::Document read = Reader::read(file, true, 1, 0, name, readerTimeStandsStill());
    const std::unique_ptr<Poppler::Document> pdf = Poppler::Document::loadFromData(read.pdf);
    QList<QSizeF> sizes;
    for (int i = 0; pdf && i < pdf->numPages(); ++i)
        sizes << std::unique_ptr<Poppler::Page>(pdf->page(i))->pageSizeF();
    return sizes;
}

// Where a JPEG's frame header keeps its size: behind its marker, length and precision.
qsizetype frameHeader(const QByteArray& jpeg)
{
    const qsizetype at = jpeg.indexOf("\xFF\xC0");
    EXPECT_GT(at, 0);
    return at + 5;
}

// A JPEG whose JFIF segment states only the pixels' proportions, no resolution.
QByteArray unitlessJpeg(const QImage& image)
{
    QByteArray jpeg = encoded(image, "JPEG");
    EXPECT_EQ(jpeg.mid(6, 5), QByteArray("JFIF\0", 5));
    jpeg[13] = 0;
    return jpeg;
}

// A JPEG whose frame header says it is `side` × `side` pixels.
QByteArray jpegSaying(quint16 side)
{
    QByteArray jpeg = encoded(white(64, 64), "JPEG");
    qToBigEndian<quint16>(side, jpeg.data() + frameHeader(jpeg));
    qToBigEndian<quint16>(side, jpeg.data() + frameHeader(jpeg) + 2);
    return jpeg;
}

// A HEIC file whose image says it is `side` × `side` pixels: its size is
// its "ispe" property (version and flags, width, height).
QByteArray heicSaying(quint32 side)
{
    QByteArray heic = heifFile(white(64, 64));
    const qsizetype at = heic.indexOf("ispe");
    EXPECT_GT(at, 0);
    qToBigEndian<quint32>(side, heic.data() + at + 8);
    qToBigEndian<quint32>(side, heic.data() + at + 12);
    return heic;
}

} // namespace

TEST(ImageFilePages, EachPageIsLaidOutAtTheResolutionItsFileRecords)
{
    // Without a resolution, as a scan at 300 dpi.
    const QSizeF at300(600 * 0.24, 800 * 0.24);
    // A fax sends 204 dots per inch across, and 196 (fine) or 98 (normal) down.
    const QSizeF faxPage(1728 * 72.0 / 204, 2290 * 72.0 / 196);
    const struct {
        const char* name;
        QByteArray file;
        QList<QSizeF> pages;
    } rows[] = {
        {"scan.png", withoutPngChunk(encoded(white(600, 800), "PNG"), "pHYs"), {at300}},
        {"scan.jpg", unitlessJpeg(white(600, 800)), {at300}},
        {"scan.tif", tiffPages(QList<TiffPage> {{white(600, 800)}}), {at300}},
        {"scan at 150 dpi.png", encoded(atResolution(white(1240, 1754), 150, 150), "PNG"), {QSizeF(595.2, 841.92)}},
        {"fax.tif", tiffPages(QList<TiffPage> {{white(1728, 2290), 204, 196}, {white(1728, 1145), 204, 98}}),
            {faxPage, QSizeF(faxPage.width(), 1145 * 72.0 / 98)}},
        // A photo that states a screen's 72 dpi would be 56 cm wide: it is made to fit A4.
        {"photo.jpg", encoded(atResolution(white(1600, 1200), 72, 72), "JPEG"), {QSizeF(793.7, 595.28)}},
        {"photo at 300 dpi.jpg", encoded(atResolution(white(1600, 1200), 300, 300), "JPEG"), {QSizeF(384, 288)}},
        {"A3 scan.png", encoded(atResolution(white(1169, 1654), 100, 100), "PNG"), {QSizeF(841.68, 1190.88)}},
        // Stored on its side with twice the resolution down, turned upright by its EXIF
        // orientation: 1.5 inches across, 4 down.
        {"turned.jpg", withOrientation(encoded(atResolution(white(400, 300), 100, 200), "JPEG"), 6),
            {QSizeF(108, 288)}},
    };
    for (const auto& row : rows) {
        const QList<QSizeF> pages = importedPages(row.file, QString::fromUtf8(row.name));
        ASSERT_EQ(pages.size(), row.pages.size()) << row.name;
        for (qsizetype i = 0; i < pages.size(); ++i) {
            EXPECT_NEAR(pages[i].width(), row.pages[i].width(), 0.5) << row.name << " page " << i;
            EXPECT_NEAR(pages[i].height(), row.pages[i].height(), 0.5) << row.name << " page " << i;
        }
    }
}

TEST(ImageFilePages, PicturesTooLargeAndTiffsOfTooManyPagesAreRefusedAsSuch)
{
    QList<TiffPage> pages(5001, TiffPage {white(1, 1), 200, 200});
    const struct {
        const char* name;
        QByteArray file;
        RecognizerError::Case refused;
        const char* says;
    } rows[] = {
        {"photo.heic", heicSaying(16384), RecognizerError::Case::imageTooLarge, "zu groß"},
        {"photo.jpg", jpegSaying(20000), RecognizerError::Case::imageTooLarge, "zu groß"},
        {"fax.tif", tiffPages(pages), RecognizerError::Case::tooManyTiffPages, "TIFF-Datei"},
    };
    for (const auto& row : rows) {
        const RecognizerError error = expectThrow<RecognizerError>(
            [&] { (void)Reader::read(row.file, true, 0, 0, QString::fromUtf8(row.name), readerTimeStandsStill()); });
        EXPECT_EQ(error.errorCase(), row.refused) << row.name;
        EXPECT_TRUE(error.message().contains(QString::fromUtf8(row.says))) << error.message().toStdString();
    }
    // Below the cap, the same pictures are read.
    EXPECT_FALSE(Reader::read(heicSaying(64), true, 0, 0, {}, readerTimeStandsStill()).pdf.isEmpty());
}
