#pragma once

#include "kit/extraction/TextLine.h"

#include <QBuffer>
#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QStringList>
#include <QtEndian>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <functional>

namespace kestrovalen::test {

// The image as a file of the format, at the quality given (-1: the format's
// own default).
inline QByteArray encoded(const QImage& image, const char* format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality));
    return bytes;
}

// The image recording `xDpi` across and `yDpi` down, as its file will.
inline QImage atResolution(QImage image, double xDpi, double yDpi)
{
    image.setDotsPerMeterX(int(xDpi / 0.0254 + 0.5));
    image.setDotsPerMeterY(int(yDpi / 0.0254 + 0.5));
    return image;
}

// The PNG file without its chunks of `type` ("pHYs", for instance).
inline QByteArray withoutPngChunk(QByteArray png, const QByteArray& type)
{
    qsizetype at = 8;
    while (at + 8 <= png.size()) {
        const qsizetype length = qFromBigEndian<quint32>(png.constData() + at);
        if (png.mid(at + 4, 4) == type) {
            png.remove(at, 12 + length);
            continue;
        }
        at += 12 + length;
    }
    return png;
}

// Layout of the text PDFs below: Helvetica 12 pt, first baseline 72 pt below
// the top edge, one line every 20 pt, left edge at 72 pt.
inline constexpr double kPdfLeft = 72;
inline constexpr double kPdfFirstBaseline = 72;
inline constexpr double kPdfLineStep = 20;
inline const QSizeF kA4Points(595.28, 841.89);

// A PDF written by hand whose pages carry the given lines as text (drawn, or
// invisible like the text layer of a scan). Latin-1 text only.
[[nodiscard]] QByteArray textPdf(const QList<QStringList>& pages, bool invisible = false,
                                 QSizeF mediaBox = kA4Points);

// A text set at a place of a page, in points from the top-left corner: `x`
// is its left edge, right edge or centre (by `align`), `baseline` the
// distance of its baseline from the top edge.
struct PlacedText {
    QString text;
    double x = 0;
    double baseline = 0;
    Qt::Alignment align = Qt::AlignLeft;
    double size = 10;
};
using PlacedPage = QList<PlacedText>;

// Pages laid out freely, as a text PDF in Helvetica (Latin-1 text and €).
[[nodiscard]] QByteArray layoutPdf(const QList<PlacedPage>& pages, QSizeF mediaBox = kA4Points);

// Width of a text in Helvetica at `size` points, by Adobe's font metrics.
[[nodiscard]] double helveticaWidth(const QString& text, double size);

// An A4 page printed and scanned: drawn at `dpi` in a face with Helvetica's
// metrics on slightly grey paper, turned by `degrees` about the centre, with
// grain of `noise` grey levels and a few specks (none without grain); the
// same for the same seed.
[[nodiscard]] QImage scannedImage(const PlacedPage& page, int dpi, double degrees, double noise, quint32 seed);

// A white A4 page at `dpi` with the lines drawn in black, 12 pt, one line
// every 24 pt starting one inch from the top-left corner, rotated by
// `degrees` about the centre.
[[nodiscard]] QImage textImage(const QStringList& lines, int dpi = 300, double degrees = 0);

// A PDF of these objects, object n being objects[n - 1] and the catalogue
// object 1, with its cross-reference table and trailer.
[[nodiscard]] QByteArray objectsPdf(const QList<QByteArray>& objects);

// A PDF whose pages are the given images (no text layer), each at `dpi`.
[[nodiscard]] QByteArray imagePdf(const QList<QImage>& images, int dpi);

// A scanned book as a scanner makes it: `pages` A4 pages at `dpi`, each a
// JPEG of textImage(`text(page)`), made one page at a time.
[[nodiscard]] QByteArray scannedBook(int pages, int dpi, const std::function<QStringList(int page)>& text);

// Share of the words of `truth` found among the recognised words (inline:
// the recognition benchmark reports the same measure).
[[nodiscard]] inline double wordAccuracy(const QStringList& truth, const QList<TextLine>& lines)
{
    QHash<QString, int> seen;
    for (const TextLine& line : lines)
        for (const QString& word : line.text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            ++seen[word];
    int total = 0;
    int found = 0;
    for (const QString& line : truth) {
        for (const QString& word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            ++total;
            if (seen.value(word) > 0) {
                --seen[word];
                ++found;
            }
        }
    }
    return total == 0 ? 1.0 : double(found) / total;
}

// Texts of lines, for readable assertions.
[[nodiscard]] QStringList texts(const QList<TextLine>& lines);

} // namespace kestrovalen::test
