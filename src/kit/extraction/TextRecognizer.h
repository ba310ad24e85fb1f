#pragma once

#include "kit/extraction/TextLine.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSet>
#include <QSizeF>
#include <QStringList>

#include <optional>
#include <vector>

namespace Poppler {
class Page;
}

namespace kestrovalen {

// Turns PDFs and images into recognised lines. A PDF page that carries at
// least five lines of its own text is read from that text; every other page
// is rendered and recognised. Recognition runs on a pool of engines, one per
// thread, so the pages of one document are recognised in parallel.
//
// Failures: RecognizerError (a file that does not open) and
// RecognitionEngineError (the engine itself failed).
struct TextRecognizer {
    // One recognised line's corners in pixels of the recognised image, origin
    // bottom left, y growing upwards.
    struct Quad {
        QPointF tl;
        QPointF tr;
        QPointF bl;
        QPointF br;

        // The common tilt of an image's lines, from the long ones; 0 leaves
        // boxes as reported.
        [[nodiscard]] static double tilt(const std::vector<Quad>& quads);
        // The quad rotated back by `angle` about the image's centre, as a line
        // in page fractions with the origin top left.
        [[nodiscard]] TextLine line(const QString& reading, qint64 page, double straightenedBy,
                                    QSizeF imageSize) const;
    };

    // Pages at or above this many embedded lines are not recognised.
    static constexpr qsizetype embeddedLineThreshold = 5;
    // Pixels per PDF point when a page is rendered for recognition.
    static constexpr double recognitionScale = 3;
    // No render or recognition works on a bitmap larger than this.
    static constexpr qint64 maxPixels = 40'000'000;

    // The characters a clean reading may consist of.
    [[nodiscard]] static const QSet<char32_t>& allowed();

    // The lines of every page of a PDF, pages in order.
    [[nodiscard]] static QList<TextLine> lines(const QByteArray& pdf);
    // The lines recognised in one image, every line on `page`.
    [[nodiscard]] static QList<TextLine> recognize(const QImage& image, qint64 page);
    // The lines of a page's own text layer; empty when it has none.
    [[nodiscard]] static QList<TextLine> embeddedLines(const Poppler::Page& page, qint64 index);
    // The page drawn on white at `scale` pixels per point; none when the
    // result would be empty or larger than maxPixels.
    [[nodiscard]] static std::optional<QImage> render(const Poppler::Page& page, double scale);
    // The first reading made only of allowed characters, else the first one.
    [[nodiscard]] static std::optional<QString> bestReading(const QStringList& readings);
};

} // namespace kestrovalen
