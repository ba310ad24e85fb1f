/*
 * Tests how image files and scanner output become a ScanPage: a resolution from the file's
 * metadata or else the caller's fallback, a JPEG and a thumbnail, the recognised lines and whether
 * the page is blank. The helpers prepare input that an encoder does not give directly, such as a
 * JPEG with a hand-made EXIF block, and fetch pages from SANE's test scanner through scanimage.
 * Either enough ink or two lines with words keep a page from being blank, and the tests try each
 * of the two without the other.
 */
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/ScanProcessor.h"

#include "support/HostileFiles.h"
#include "support/RecognitionFixtures.h"
#include "support/TestUtil.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QtEndian>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

QImage blankImage(int width, int height, QColor colour = Qt::white)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A little-endian TIFF structure whose first directory records a horizontal
// resolution of numerator/denominator per inch.
QByteArray exifTiff(quint32 numerator, quint32 denominator)
{
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    auto u16 = [&](quint16 v) { tiff.append(char(v & 0xff)).append(char(v >> 8)); };
    auto u32 = [&](quint32 v) { u16(quint16(v & 0xffff)); u16(quint16(v >> 16)); };
    // Two entries. The directory ends at 8 + 2 + 2 · 12 + 4 = 38, which is why the rational
    // written right after it is found at offset 38.
    u16(2);
    u16(282), u16(5), u32(1), u32(38); // XResolution, rational, at offset 38
    u16(296), u16(3), u32(1), u16(2), u16(0); // ResolutionUnit: inch
    u32(0);
    u32(numerator), u32(denominator);
    return tiff;
}

// A JPEG whose only resolution is in an EXIF block (the JFIF segment is
// replaced by it).
QByteArray jpegWithExif(const QImage& image, quint32 numerator, quint32 denominator)
{
    QByteArray jpeg = encoded(image, "JPEG");
    EXPECT_EQ(jpeg.mid(2, 2), QByteArray("\xFF\xE0"));
    // The segment's length counts its own two bytes but not the marker, so what follows the
    // segment starts at 4 + app0. The new segment's length gets its + 2 for the same reason.
    const qsizetype app0 = qFromBigEndian<quint16>(jpeg.constData() + 4);
    const QByteArray body = QByteArray("Exif\0\0", 6) + exifTiff(numerator, denominator);
    QByteArray segment("\xFF\xE1");
    segment.append(char((body.size() + 2) >> 8)).append(char((body.size() + 2) & 0xff)).append(body);
    return jpeg.left(2) + segment + jpeg.mid(4 + app0);
}

QByteArray heic(const QImage& source, const std::optional<QByteArray>& exif)
{
    QByteArray bytes = test::heifFile(source, "heic", exif);
    EXPECT_FALSE(bytes.isEmpty());
    return bytes;
}

// A page from the SANE test scanner (200 × 200 mm, grey).
QByteArray scan(const QString& picture, const QString& format, int dpi)
{
    QProcess scanner;
    scanner.start(QStringLiteral("scanimage"),
                  {QStringLiteral("-d"), QStringLiteral("test"), QStringLiteral("--test-picture"), picture,
                   QStringLiteral("--mode"), QStringLiteral("Gray"), QStringLiteral("--format=") + format,
                   QStringLiteral("--resolution"), QString::number(dpi), QStringLiteral("-x"), QStringLiteral("200"),
                   QStringLiteral("-y"), QStringLiteral("200")});
    // Waits without a time limit and gives false if scanimage could not be started, so these tests
    // need the program and SANE's test backend on the machine.
    EXPECT_TRUE(scanner.waitForFinished(-1));
    EXPECT_EQ(scanner.exitCode(), 0) << scanner.readAllStandardError().toStdString();
    return scanner.readAllStandardOutput();
}

// The reflected CRC-32 that PNG chunks carry, worked out bit by bit. The mask 0 - (crc & 1) is all
// ones when the lowest bit is set and zero otherwise, so the polynomial is applied just in the
// first case.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xffffffff;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// Gives a null image for bytes it cannot decode and leaves an EXIF orientation unapplied, on which
// the thumbnail test relies.
QImage decoded(const QByteArray& bytes)
{
    QImage image;
    image.loadFromData(bytes);
    return image;
}

} // namespace

TEST(ScanProcessorResolution, FileMetadataWinsOverTheFallback)
{
    const QImage small = atResolution(blankImage(120, 80), 300, 300);
    // The image is set to 300 dpi and the fallback is 150, so the result shows which source was
    // used. An EXIF value of 50 is still believed, while 49.9 gives way to the fallback. A BMP
    // gets the fallback although its image was set to 300.
    const struct {
        const char* name;
        QByteArray file;
        double dpi;
    } cases[] = {
        {"png", encoded(small, "PNG"), 300},
        {"png without pHYs", withoutPngChunk(encoded(small, "PNG"), "pHYs"), 150},
        {"jpeg with JFIF", encoded(small, "JPEG"), 300},
        {"jpeg with EXIF", jpegWithExif(small, 300, 1), 300},
        {"EXIF 49.9", jpegWithExif(small, 499, 10), 150},
        {"EXIF 50", jpegWithExif(small, 50, 1), 50},
        {"tiff", encoded(small, "TIFF"), 300},
        {"heic with EXIF", heic(small, exifTiff(300, 1)), 300},
        {"heic without", heic(small, std::nullopt), 150},
        {"bmp", encoded(small, "BMP"), 150},
    };
    // libtiff writes the directory behind the image data
    const QByteArray bigTiff = encoded(atResolution(blankImage(1200, 900), 300, 300), "TIFF");
    // Makes sure that the directory lies far into the file, so that a look at the first part alone
    // would not find it.
    ASSERT_GT(bigTiff.size(), 1 << 20);
    EXPECT_NEAR(ScanProcessor::process(bigTiff, 150).dpi, 300, 0.01);

    for (const auto& row : cases) {
        const ScanPage page = ScanProcessor::process(row.file, 150);
        EXPECT_NEAR(page.dpi, row.dpi, 0.01) << row.name;
        EXPECT_EQ(page.pixelWidth, 120) << row.name;
        EXPECT_EQ(page.pixelHeight, 80) << row.name;
        EXPECT_EQ(decoded(page.jpeg).size(), QSize(120, 80)) << row.name;
    }
}

TEST(ScanProcessorResolution, ScannerFilesCarryTheirResolution)
{
    for (const QString& format : {QStringLiteral("png"), QStringLiteral("tiff"), QStringLiteral("jpeg")}) {
        const ScanPage page = ScanProcessor::process(scan(QStringLiteral("Solid white"), format, 150), 72);
        // PNG stores whole pixels per metre: 150 dpi comes back as 149.987
        EXPECT_NEAR(page.dpi, 150, 0.02) << format.toStdString();
        EXPECT_NEAR(double(page.pixelWidth), 200 / 25.4 * 150, 2) << format.toStdString();
    }
}

TEST(ScanProcessorPage, RefusesWhatIsNoImage)
{
    // a PNG header claiming 100000 × 100000 pixels is refused before decoding
    QByteArray huge = encoded(blankImage(4, 4), "PNG");
    // Width and height are big-endian numbers at 16 and 20, behind the signature, the chunk's
    // length and its type: 8 + 4 + 4 = 16.
    qToBigEndian<quint32>(100000, huge.data() + 16);
    qToBigEndian<quint32>(100000, huge.data() + 20);
    // The checksum covers the chunk's type and 13 bytes of data, 17 in all. It must match again,
    // or the file could be refused for the checksum and not for its size.
    qToBigEndian<quint32>(crc32(huge.mid(12, 17)), huge.data() + 29);
    for (const QByteArray& bytes : {QByteArray(), QByteArray("no image at all"), textPdf({{QStringLiteral("x")}}),
                                    encoded(blankImage(50, 50), "PNG").left(40), huge}) {
        const auto error = expectThrow<RecognizerError>([&] { (void)ScanProcessor::process(bytes, 300); });
        EXPECT_EQ(error.errorCase(), RecognizerError::Case::unreadable);
        EXPECT_STREQ(error.what(), "Die Datei ist kein lesbares PDF.");
    }
    EXPECT_THROW((void)ScanProcessor::process(QImage(), 300), RecognizerError);
}

TEST(ScanProcessorPage, ReadsATextPage)
{
    const QStringList truth{QStringLiteral("Arbeitsvertrag zwischen der Muster GmbH"),
                            QStringLiteral("und Frau Erika Mustermann, geboren am 12.08.1964"),
                            QStringLiteral("Das Bruttogehalt beträgt monatlich 3.250,00 €."),
                            QStringLiteral("Die Kündigungsfrist beträgt drei Monate.")};
    const ScanPage page = ScanProcessor::process(textImage(truth, 300), 300);
    EXPECT_FALSE(page.isBlank);
    EXPECT_GE(wordAccuracy(truth, page.lines), 0.9) << page.text().toStdString();
    EXPECT_EQ(page.text().count(QLatin1Char('\n')), page.lines.size() - 1);
    for (const TextLine& line : page.lines)
        EXPECT_EQ(line.page, 0);
    EXPECT_EQ(page.dpi, 300);
    EXPECT_EQ(decoded(page.jpeg).size(), QSize(page.pixelWidth, page.pixelHeight));
    const QSize thumbnail = decoded(page.thumbnail).size();
    EXPECT_EQ(std::max(thumbnail.width(), thumbnail.height()), 520);
    EXPECT_NEAR(double(thumbnail.width()) / thumbnail.height(), double(page.pixelWidth) / page.pixelHeight, 0.01);
    EXPECT_NE(page.id, ScanProcessor::process(textImage(truth, 300), 300).id);
}

TEST(ScanProcessorPage, BlankPagesFromTheTestScanner)
{
    const ScanPage white = ScanProcessor::process(scan(QStringLiteral("Solid white"), QStringLiteral("png"), 100), 300);
    EXPECT_TRUE(white.isBlank);
    EXPECT_TRUE(white.lines.isEmpty());
    // A blank page keeps its picture and thumbnail; it is the lines that are missing.
    EXPECT_FALSE(white.jpeg.isEmpty());
    EXPECT_FALSE(white.thumbnail.isEmpty());
    EXPECT_GT(white.pixelWidth, 0);

    // the grid carries no words but plenty of ink
    const QByteArray grid = scan(QStringLiteral("Grid"), QStringLiteral("png"), 100);
    EXPECT_GT(ScanProcessor::inkRatio(decoded(grid)), 0.004);
    EXPECT_FALSE(ScanProcessor::process(grid, 300).isBlank);
}

TEST(ScanProcessorPage, TwoWordLinesMakeAPageWithoutInkNotBlank)
{
    // light grey text is read but never counts as ink
    auto faint = [](const QStringList& lines) {
        QImage image = textImage(lines, 200);
        for (int y = 0; y < image.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                if (qGray(row[x]) < 128)
                    row[x] = qRgb(170, 170, 170);
        }
        return image;
    };
    const QImage two = faint({QStringLiteral("Versicherungsschein"), QStringLiteral("Hausratversicherung")});
    // With no ink at all, the outcome below depends on the words alone.
    ASSERT_EQ(ScanProcessor::inkRatio(two), 0);
    EXPECT_FALSE(ScanProcessor::process(two, 200).isBlank);
    // one word line and a line of digits only
    const ScanPage one = ScanProcessor::process(faint({QStringLiteral("Versicherungsschein"), QStringLiteral("12.08.1964")}), 200);
    // A line of digits is not a word line, so just one counts and the page is blank. A blank page
    // carries no lines, not even the one with words.
    EXPECT_TRUE(one.isBlank);
    EXPECT_TRUE(one.lines.isEmpty());
}

TEST(ScanProcessorInk, SharesOfDarkPixels)
{
    // a dark band over a fifth of the height, `shade` levels under the paper
    auto banded = [](int shade) {
        QImage image = blankImage(1000, 1400, QColor(200, 200, 200));
        QPainter(&image).fillRect(0, 400, 1000, 280, QColor(200 - shade, 200 - shade, 200 - shade));
        return image;
    };
    EXPECT_EQ(ScanProcessor::inkRatio(blankImage(1000, 1400)), 0);
    // Darkness alone is not ink: on a page of one tone nothing stands out from the rest.
    EXPECT_EQ(ScanProcessor::inkRatio(blankImage(1000, 1400, Qt::black)), 0);
    EXPECT_EQ(ScanProcessor::inkRatio(banded(70)), 0);
    // 1000 × 1400 samples rows 16 to 207 of 224: the band covers rows 64 to 108
    EXPECT_NEAR(ScanProcessor::inkRatio(banded(71)), 44.0 / 192, 2.0 / 192);

    // 2000 × 10 shrinks to one row of 138 samples, the left half dark
    QImage strip = blankImage(2000, 10);
    QPainter(&strip).fillRect(0, 0, 1000, 10, Qt::black);
    // The margins left out on both sides are equal, so the dark half keeps 69 of the 138 samples.
    EXPECT_DOUBLE_EQ(ScanProcessor::inkRatio(strip), 69.0 / 138);
    // A null image counts as full of ink, so by this measure it cannot pass for blank.
    EXPECT_EQ(ScanProcessor::inkRatio(QImage()), 1);
}

TEST(ScanProcessorPage, TextAndIdentity)
{
    const ScanPage page(QUuid::createUuid(), {}, {}, 1, 1, 300,
                        {TextLine{QStringLiteral("A"), 0, 0, 0, 0, 0}, TextLine{QStringLiteral("B"), 0, 0, 0, 0, 0}}, false);
    EXPECT_EQ(page.text(), QStringLiteral("A\nB"));
    // The id decides: a copy with a changed field is still the same page and must hash alike,
    // while equal contents under another id make a different page.
    ScanPage same = page;
    same.isBlank = true;
    EXPECT_EQ(same, page);
    EXPECT_EQ(qHash(same), qHash(page));
    EXPECT_NE(ScanPage(QUuid::createUuid(), {}, {}, 1, 1, 300, page.lines, false), page);
}

TEST(ScanProcessorThumbnail, AppliesOrientationAndNeverEnlarges)
{
    // EXIF orientation 6: stored landscape, shown portrait
    QByteArray jpeg = jpegWithExif(blankImage(400, 200), 300, 1);
    const qsizetype tiff = jpeg.indexOf(QByteArray("II*\0", 4));
    QByteArray orientation("\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00", 12);
    jpeg.replace(tiff + 8, 2, QByteArray("\x03\x00", 2));        // three entries
    jpeg.insert(tiff + 10, orientation);                          // Orientation (274) first, by tag order
    jpeg[tiff + 4] = 8;                                           // directory still at 8
    // the rational moved by 12 bytes
    qToLittleEndian<quint32>(38 + 12, jpeg.data() + tiff + 10 + 12 + 8);
    // The segment's length must grow by the same 12 bytes, or a reader would look for the next
    // marker too early.
    const quint16 segment = qFromBigEndian<quint16>(jpeg.constData() + 4);
    qToBigEndian<quint16>(segment + 12, jpeg.data() + 4);
    ASSERT_EQ(decoded(jpeg).size(), QSize(400, 200));

    const std::optional<QByteArray> small = ScanProcessor::thumbnail(jpeg, 100);
    ASSERT_TRUE(small);
    EXPECT_EQ(decoded(*small).size(), QSize(50, 100));
    EXPECT_EQ(decoded(*ScanProcessor::thumbnail(jpeg, 520)).size(), QSize(200, 400));
    // Unlike process(), thumbnail() answers unreadable bytes with nullopt instead of throwing.
    EXPECT_FALSE(ScanProcessor::thumbnail(QByteArray("nope"), 520));
}
