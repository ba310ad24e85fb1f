#pragma once

#include "kit/extraction/TextLine.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSet>
#include <QSize>
#include <QSizeF>
#include <QStringList>

#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace Poppler {
class Page;
}

namespace kestrovalen {

class ReadingBudget;

// Turns PDFs and images into recognised lines. A PDF page that carries at
// least five lines of its own text is read from that text; every other page
// is rendered and recognised. Recognition runs on a pool of engines, one per
// thread, so the pages of one document are recognised in parallel.
//
// Failures: RecognizerError (a file that does not open, needs a password,
// would take unbounded work, or ran out of its budget) and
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
    // No render works on a bitmap larger than this.
    static constexpr qint64 maxPixels = 40'000'000;
    // The engine reads no image larger than this (an A3 page at 350 dpi):
    // a larger image, or a page that would be larger at the recognition
    // scale, is read at the largest size within it.
    static constexpr qint64 maxRecognitionPixels = 24'000'000;

    // The characters a clean reading may consist of.
    [[nodiscard]] static const QSet<char32_t>& allowed();

    // What one reading of a PDF gave: the lines of `pagesRead` pages from
    // the first one read on, pages in order, and how many pages it has.
    struct Reading {
        QList<TextLine> lines;
        qsizetype pagesRead = 0;
        qsizetype pageCount = 0;
        // The lines stopped at the most text the reading may bring: the
        // pages after those read were left, and where none was read whole,
        // the first one's lines are there in part.
        bool textCut = false;
    };

    // The lines of every page of a PDF, pages in order; none for a PDF
    // without pages.
    [[nodiscard]] static QList<TextLine> lines(const QByteArray& pdf);
    // The page count of a PDF that read() would read; throws what read()
    // throws for a file it refuses before reading any page (unreadable,
    // locked, tooComplex), so that nothing else draws a page of it first.
    static qsizetype admit(const QByteArray& pdf, const ReadingBudget& budget);
    // The lines of the first `maxPages` pages (every page when 0), read
    // within `budget`: a reading that runs out of it fails as a whole. A
    // file to import, unlike lines(): a PDF of which no page opens is
    // refused as unreadable.
    [[nodiscard]] static Reading read(const QByteArray& pdf, qsizetype maxPages, const ReadingBudget& budget);
    // The same; `admitted` is called with the page count once the file has
    // passed what admit() checks, before any page is read.
    [[nodiscard]] static Reading read(const QByteArray& pdf, qsizetype maxPages, const ReadingBudget& budget,
        const std::function<void(qsizetype pageCount)>& admitted);
    // The same from page `firstPage` on (counted from 0): a long document
    // is read in ranges of pages. Its lines take no more than `textBytes`
    // as the application holds them (TextLine::heldBytes()): whole pages
    // while they fit, or the first page's lines that fit where none does.
    [[nodiscard]] static Reading read(const QByteArray& pdf, qsizetype firstPage, qsizetype maxPages,
        const ReadingBudget& budget, const std::function<void(qsizetype pageCount)>& admitted,
        qint64 textBytes = std::numeric_limits<qint64>::max());
    // The lines recognised in one image, every line on `page`.
    [[nodiscard]] static QList<TextLine> recognize(const QImage& image, qint64 page);
    [[nodiscard]] static QList<TextLine> recognize(const QImage& image, qint64 page, const ReadingBudget& budget);
    // The lines of a page's own text layer; empty when it has none.
    [[nodiscard]] static QList<TextLine> embeddedLines(const Poppler::Page& page, qint64 index);
    // The size of the image the engine reads for a page of `points` that is
    // recognised: drawn at the recognition scale (or smaller, for a page too
    // large for the engine) and enlarged to 300 dpi; empty when the page
    // cannot be drawn.
    [[nodiscard]] static QSize recognitionSize(QSizeF points);
    // The page drawn on white at `scale` pixels per point; none when the
    // result would be empty or larger than maxPixels.
    [[nodiscard]] static std::optional<QImage> render(const Poppler::Page& page, double scale);
    // The first reading made only of allowed characters, else the first one.
    [[nodiscard]] static std::optional<QString> bestReading(const QStringList& readings);
};

} // namespace kestrovalen
