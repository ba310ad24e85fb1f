#pragma once

// Files made to break a reader: compressed bombs, locked PDFs and images in
// the less common containers, made at test time from these few lines; and
// beside them honest files that hold as much as a reader is to bring.

#include "kit/reader/Reader.h"

#include <QByteArray>
#include <QImage>
#include <QStringList>

#include <optional>

namespace kestrovalen::test {

// `chunk` repeated `times` and compressed with zlib, never held whole.
[[nodiscard]] QByteArray deflated(const QByteArray& chunk, qint64 times);

// A PDF of `pages` A4 pages that all run the one content stream `content`
// (its dictionary extended by `contentKeys`, a filter for instance), with
// Helvetica as /F1 and, when `form` is given, a form XObject /Fm1 running it
// (its dictionary extended by `formKeys`).
[[nodiscard]] QByteArray contentPdf(const QByteArray& content, const QByteArray& contentKeys = {}, int pages = 1,
    const QByteArray& form = {}, const QByteArray& formKeys = {});

// Documents any viewer opens that hold much text for their bytes, the
// honest neighbours of the files above: "spreadsheet.pdf" (7,800 cells on
// one page, printed to fit), "formpad.pdf" (250 pages that all draw one
// form) and "book.pdf" (120 pages), made by
// tests/fixtures/documents/make-documents.
[[nodiscard]] QByteArray documentFixture(const QString& name);

// A spreadsheet of `pages` A4 pages printed to fit, 7,200 cells of some
// five characters on each, each cell set on its own.
[[nodiscard]] QByteArray spreadsheetPdf(int pages);

// The words pdftotext reads in `pdf`, sorted: what any viewer finds in it.
[[nodiscard]] QStringList pdftotextWords(const QByteArray& pdf);

// The words of `text`, sorted.
[[nodiscard]] QStringList sortedWords(const QString& text);

// The reader's limits with deadlines on a clock that stands still: a file
// it must refuse by what it counts is refused so however busy the machine.
[[nodiscard]] inline ReaderLimits readerTimeStandsStill()
{
    ReaderLimits limits;
    limits.clock = [] { return std::chrono::steady_clock::time_point(); };
    return limits;
}

// `pdf` encrypted by the qpdf program with these arguments (passwords and
// key length, as after its --encrypt); empty when qpdf fails.
[[nodiscard]] QByteArray qpdfEncrypted(const QByteArray& pdf, const QStringList& encryptArgs);

// The image as a HEIF file (HEVC) by libheif's encoder, with `mainBrand` as
// the main brand of its file type box and `exif` as its Exif block.
[[nodiscard]] QByteArray heifFile(const QImage& image, const QByteArray& mainBrand = "heic",
    const std::optional<QByteArray>& exif = std::nullopt);

// JPEG bytes with an EXIF block that gives `orientation` (1 to 8).
[[nodiscard]] QByteArray withOrientation(const QByteArray& jpeg, int orientation);

// The images as the pages of one uncompressed grey TIFF at `dpi`.
[[nodiscard]] QByteArray tiffPages(const QList<QImage>& pages, int dpi);

// A page of such a TIFF with the resolution its directory records, across
// and down; none when 0.
struct TiffPage {
    QImage image;
    int xDpi = 0;
    int yDpi = 0;
};
[[nodiscard]] QByteArray tiffPages(const QList<TiffPage>& pages);

// A one-page PDF of these lines whose page tree names itself as a kid.
[[nodiscard]] QByteArray pageTreeLoopPdf(const QStringList& lines);

// A one-page PDF of these lines whose page hangs `depth` levels down a
// chain of page-tree nodes, each the only kid of the one above.
[[nodiscard]] QByteArray deepPageTreePdf(int depth, const QStringList& lines);

// A PDF whose page tree counts one page but names only itself as its kid:
// no page of it opens.
[[nodiscard]] QByteArray pagelessLoopPdf();

// A PDF whose one picture is a JBIG2 stream of a `side` × `side` white page
// in a few kilobytes, while its dictionary says 1000 × 1000.
[[nodiscard]] QByteArray jbig2BombPdf(quint32 side);

} // namespace kestrovalen::test
