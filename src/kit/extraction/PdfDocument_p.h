#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>

#include <memory>
#include <optional>

namespace Poppler {
class Document;
class Page;
}

namespace kestrovalen {
class ReadingBudget;
}

namespace kestrovalen::detail {

// Opens PDF bytes with the reader's diagnostics silenced. Throws
// RecognizerError: unreadable when the bytes are no PDF, locked when the
// document needs a password. A locked document is never handed on: the
// reader fails inside its catalogue on the first page asked for. The
// document keeps a reference to `bytes`.
[[nodiscard]] std::unique_ptr<Poppler::Document> openReadablePdf(const QByteArray& bytes);

// The same, none when the bytes are no PDF or a locked one.
[[nodiscard]] std::unique_ptr<Poppler::Document> openPdf(const QByteArray& bytes);

// Refuses a PDF whose pages would make the reader do work that it cannot be
// stopped in: decompression bombs in the content it runs for a page
// (content streams, forms, glyph procedures, patterns, annotation
// appearances) and in the fonts it loads whole, or pictures of absurd size.
// A structure that qpdf cannot walk is let through. Throws RecognizerError:
// tooComplex, or the budget's own.
void checkPageWork(const QByteArray& bytes, const ReadingBudget& budget);

// The page drawn on white at `dpi`, its size in pixels truncated from the
// page's size in points; none when empty, not finite or over the pixel cap.
// With a budget the drawing stops early once it is exhausted (the caller
// checks it).
[[nodiscard]] std::optional<QImage> renderPage(
    const Poppler::Page& page, double dpi, const ReadingBudget* budget = nullptr);

// A page as a preview at most `maxWidth` pixels wide, at twice its size in
// points at most and within `maxPixels`; a null image when it cannot be
// drawn or the budget ran out meanwhile.
[[nodiscard]] QImage previewPage(
    const Poppler::Document& document, int index, int maxWidth, qint64 maxPixels, const ReadingBudget& budget);

// A page as a thumbnail `width` pixels wide whatever its own width (a page
// at most a point wide is drawn at `width` pixels per point), within
// `maxPixels`; its device-pixel ratio makes its device-independent size the
// page's size in points. A null image when it cannot be drawn or the budget
// ran out meanwhile.
[[nodiscard]] QImage thumbnailPage(
    const Poppler::Document& document, int index, double width, qint64 maxPixels, const ReadingBudget& budget);

// The largest resolution up to `dpi` at which a page of `points` stays
// within `maxPixels`; 0 when none does or the size is not usable.
[[nodiscard]] double resolutionWithin(QSizeF points, double dpi, qint64 maxPixels);

// The image composed over white paper when it has transparency, else itself;
// a null image when it cannot be converted. Composed in the image's own
// memory when nothing else shares it.
[[nodiscard]] QImage onWhite(QImage image);

} // namespace kestrovalen::detail
