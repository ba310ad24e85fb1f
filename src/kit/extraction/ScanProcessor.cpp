/*
 * Takes a scan from file or image to a finished page: the file version decodes and settles the
 * resolution, then the image version encodes the JPEG, makes the thumbnail from that JPEG, runs
 * the recognition and decides whether the page is blank. Blankness needs both signs, few lines
 * with letters and little ink, and then drops the recognised lines. Nothing is kept between calls,
 * and a failed step throws instead of giving a partial page.
 */
#include "kit/extraction/ScanProcessor.h"

#include "kit/extraction/ImageDecoding_p.h"
#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/TextRecognizer.h"

#include <QBuffer>
#include <QImageWriter>
#include <QTextBoundaryFinder>

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrovalen {

namespace {

constexpr int kInkWidth = 160;
constexpr int kInkFirstColumn = 11;
constexpr int kInkLastColumn = 148;
constexpr int kInkContrast = 70;

// Letters counted per user-perceived character, by its first scalar.
int letterCount(const QString& text)
{
    int count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end > start) {
            const char32_t first = QStringView(text).mid(start, end - start).toUcs4().value(0);
            if (u_hasBinaryProperty(UChar32(first), UCHAR_ALPHABETIC))
                ++count;
        }
        start = end;
    }
    return count;
}

// Three letters make a word line: "EUR" counts, while "A4" or a bare amount such as "12,50" does
// not, so specks misread as short marks do not count as text.
bool isWordLine(const TextLine& line)
{
    return letterCount(line.text) > 2;
}

} // namespace

ScanPage ScanProcessor::process(const QByteArray& file, double fallbackDPI)
{
    const std::optional<QImage> image = detail::decodeImage(file);
    if (!image)
        throw RecognizerError(RecognizerError::Case::unreadable);
    // The horizontal resolution alone: scanners deliver square pixels.
    const std::optional<detail::Resolution> recorded = detail::fileResolution(file);
    // A recorded 300 wins over the fallback; a missing value or one of 30 gives way to it.
    return process(*image, recorded && recorded->x >= minimumFileDpi ? recorded->x : fallbackDPI);
}

ScanPage ScanProcessor::process(const QImage& image, double dpi)
{
    const std::optional<QByteArray> jpeg = encodeJPEG(image, jpegQuality);
    if (!jpeg)
        throw RecognizerError(RecognizerError::Case::unreadable);
    const std::optional<QByteArray> small = thumbnail(*jpeg, thumbnailMaxPixel);
    if (!small)
        throw RecognizerError(RecognizerError::Case::unreadable);

    // The recogniser takes the page's resolution from the image.
    QImage page = image;
    // 300 dpi becomes 11811 dots per metre. Zero stands for a value that is not finite, not
    // positive or too large, and leaves the image's own resolution in place; the returned page
    // still carries dpi as it was given.
    const int dotsPerMeter = std::isfinite(dpi) && dpi > 0 && dpi < 100000 ? int(std::lround(dpi / 0.0254)) : 0;
    if (dotsPerMeter > 0 && page.dotsPerMeterX() != dotsPerMeter) {
        // Setting this detaches the copy, so the caller's image keeps its resolution.
        page.setDotsPerMeterX(dotsPerMeter);
        page.setDotsPerMeterY(dotsPerMeter);
    }
    QList<TextLine> lines = TextRecognizer::recognize(page, 0);

    // One word line alone does not rule out a blank page. The ink is measured only when word lines
    // are too few, and as inkRatio gives 1 when it cannot measure, such a page is kept as not
    // blank.
    const bool isBlank = std::count_if(lines.cbegin(), lines.cend(), isWordLine) < 2 && inkRatio(image) < blankInkRatio;
    if (isBlank)
        lines.clear();
    return ScanPage(QUuid::createUuid(), *jpeg, *small, image.width(), image.height(), dpi, std::move(lines), isBlank);
}

std::optional<QByteArray> ScanProcessor::encodeJPEG(const QImage& image, double quality)
{
    if (image.isNull())
        return std::nullopt;
    const QImage flat = detail::onWhite(image);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // The quality is a share from 0 to 1, while the writer wants 0 to 100: 0.75 becomes 75.
    writer.setQuality(std::clamp(int(std::lround(quality * 100)), 0, 100));
    if (flat.isNull() || !writer.write(flat) || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

std::optional<QByteArray> ScanProcessor::thumbnail(const QByteArray& file, qint64 maxPixel)
{
    // The clamp comes before the cast, so a large 64-bit limit cannot wrap to a wrong int.
    const std::optional<QImage> image = detail::decodeThumbnail(file, int(std::clamp<qint64>(maxPixel, 0, 1 << 20)));
    if (!image)
        return std::nullopt;
    return encodeJPEG(*image, thumbnailQuality);
}

double ScanProcessor::inkRatio(const QImage& image)
{
    if (image.isNull() || image.width() < 1)
        return 1;
    const double exactRows = double(image.height()) / double(image.width()) * kInkWidth;
    // A strip many times taller than wide would otherwise make a huge copy.
    const int rows = std::max(1, int(std::min(exactRows, 16384.0)));
    const QImage grey = detail::onWhite(image)
                            .scaled(kInkWidth, rows, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull() || grey.width() != kInkWidth || grey.height() != rows)
        return 1;

    // A fourteenth of the rows at top and bottom and 11 columns at each side are left out, so dark
    // scan edges do not count as ink. An A4 scan of 2480 by 3508 gives 226 rows, a margin of 16
    // and 194 rows of 138 samples.
    const int margin = rows / 14;
    std::vector<int> samples;
    samples.reserve(size_t(std::max(0, rows - 2 * margin)) * (kInkLastColumn - kInkFirstColumn + 1));
    for (int row = margin; row <= rows - margin - 1; ++row) {
        const uchar* line = grey.constScanLine(row);
        for (int column = kInkFirstColumn; column <= kInkLastColumn; ++column)
            samples.push_back(line[column]);
    }
    if (samples.empty())
        return 1;
    std::vector<int> sorted = samples;
    // The brightness three quarters up the sorted samples stands for the paper, so grey or
    // yellowed sheets set their own threshold: with paper at 250, ink is anything below 180.
    const size_t paperIndex = sorted.size() * 3 / 4;
    std::nth_element(sorted.begin(), sorted.begin() + qsizetype(paperIndex), sorted.end());
    const int paper = sorted[paperIndex];
    const auto ink = std::count_if(samples.cbegin(), samples.cend(), [&](int value) { return value < paper - kInkContrast; });
    return double(ink) / double(samples.size());
}

} // namespace kestrovalen
