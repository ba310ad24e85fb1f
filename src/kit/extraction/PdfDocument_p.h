#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>

#include <memory>
#include <optional>

class QBuffer;
class QPDF;

namespace Poppler {
class Document;
class Page;
}

namespace kestrovalen {
class ReadingBudget;
}

namespace kestrovalen::detail {

// An open PDF document and what it reads from. Opened from memory, the PDF
// reader takes a copy of the whole file for each document; through a device
// over the caller's bytes, which it shares, the file is held once however
// many threads open it.
class OpenPdf {
public:
    OpenPdf();
    OpenPdf(OpenPdf&& other) noexcept;
    OpenPdf& operator=(OpenPdf&& other) noexcept;
    ~OpenPdf();

    [[nodiscard]] Poppler::Document* operator->() const { return m_document.get(); }
    [[nodiscard]] Poppler::Document& operator*() const { return *m_document; }
    explicit operator bool() const { return bool(m_document); }
    void reset();

private:
    friend OpenPdf openReadablePdf(const QByteArray& bytes);
    struct Source;
    std::unique_ptr<Source> m_source;
    // Ends before what it reads from.
    std::unique_ptr<Poppler::Document> m_document;
};

// Opens PDF bytes with the reader's diagnostics silenced. Throws
// RecognizerError: unreadable when the bytes are no PDF, locked when the
// document needs a password. A locked document is never handed on: the
// reader fails inside its catalogue on the first page asked for.
[[nodiscard]] OpenPdf openReadablePdf(const QByteArray& bytes);

// The same, none when the bytes are no PDF or a locked one.
[[nodiscard]] OpenPdf openPdf(const QByteArray& bytes);

// Refuses a PDF whose pages would make the reader do work that it cannot be
// stopped in: decompression bombs in the content it runs for a page
// (content streams, forms, glyph procedures, patterns, annotation
// appearances) and in the fonts it loads whole, pictures of absurd size, or
// a page tree too deep to walk. A structure that qpdf cannot walk is let through. Throws RecognizerError:
// tooComplex, or the budget's own.
void checkPageWork(const QByteArray& bytes, const ReadingBudget& budget);

// Whether the document's page tree nests deeper than writers make it: qpdf
// and the PDF reader walk it by recursion, which such a tree overflows.
// Checked before anything walks it; false where qpdf cannot tell.
[[nodiscard]] bool pageTreeTooDeep(QPDF& pdf);
[[nodiscard]] bool pageTreeTooDeep(const QByteArray& bytes);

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
