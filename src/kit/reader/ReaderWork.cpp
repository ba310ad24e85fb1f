/*
 * Carries out reader requests: each function turns the bytes of one request into an Answer. Layout
 * alone works with state that outlasts a request: hold puts the sent document into Held, and later
 * requests can then name it by id without sending bytes. The other functions work on their own
 * request's bytes and leave the answer's field untouched when no result comes back. Failures to
 * read travel as exceptions, while a document that is not held is reported through the answer's
 * status.
 */
#include "kit/reader/ReaderWork_p.h"

#include "kit/extraction/ImageDecoding_p.h"
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/ShareWatermark.h"

#include <poppler-qt6.h>

#include <cmath>

namespace kestrovalen::detail::reader {

namespace {

// A page size the application can lay out; 0 × 0 (drawn as a page that does
// not show) for one that is missing or absurd.
QSizeF usableSize(QSizeF points)
{
    // The finite test is needed besides the comparison, as infinity is also greater than 0. One
    // bad side discards both: 595 × NaN becomes 0 × 0.
    const bool usable = std::isfinite(points.width()) && std::isfinite(points.height()) && points.width() > 0
        && points.height() > 0;
    return usable ? points : QSizeF(0, 0);
}

Answer withPdf(std::optional<QByteArray> pdf)
{
    Answer answer;
    if (pdf)
        answer.pdf = std::move(*pdf);
    return answer;
}

} // namespace

Held::Held() = default;
Held::~Held() = default;

bool hold(const Request& request, Held& held)
{
    if (!request.bytes.isEmpty()) {
        // The previous document and its error go first, so that a file that fails to open can't
        // show the old pages under the new id.
        held.document.reset();
        held.refused = nullptr;
        held.bytes = request.bytes;
        held.id = request.document;
        try {
            held.document = detail::openReadablePdf(held.bytes);
        } catch (const RecognizerError&) {
            // Kept rather than thrown, so that later requests for this id get the same error
            // without another parse.
            held.refused = std::current_exception();
        }
        return true;
    }
    // The bytes test keeps a fresh Held, whose id is 0, from matching a request for document 0.
    return held.id == request.document && !held.bytes.isEmpty();
}

Answer layoutPages(const Request& request, Held& held)
{
    Answer answer;
    if (!hold(request, held)) {
        answer.status = Status::unknownDocument;
        return answer;
    }
    if (held.refused)
        std::rethrow_exception(held.refused);
    if (!held.document)
        throw RecognizerError(RecognizerError::Case::unreadable);
    if (held.document->numPages() > kMaxLaidOutPages || detail::pageTreeTooDeep(held.bytes))
        throw RecognizerError(RecognizerError::Case::tooComplex);
    answer.pageCount = held.document->numPages();
    answer.pageSizes.reserve(answer.pageCount);
    for (int index = 0; index < held.document->numPages(); ++index) {
        const std::unique_ptr<Poppler::Page> page(held.document->page(index));
        // A page that can't be loaded still gets an entry, so that position in the list stays
        // equal to page index.
        answer.pageSizes.append(page ? usableSize(page->pageSizeF()) : QSizeF(0, 0));
    }
    return answer;
}

Answer compactScan(const Request& request, const ReadingBudget& budget)
{
    // Pages that would make the renderer work without end are no scan.
    detail::checkPageWork(request.bytes, budget);
    return withPdf(PDFBuilder::compactScan(request.bytes, request.dpi, budget));
}

Answer stampPages(const Request& request)
{
    return withPdf(Share::watermark(request.bytes, request.text));
}

Answer drawPicture(const Request& request)
{
    Answer answer;
    if (std::optional<QImage> image = detail::decodeThumbnail(request.bytes, request.width))
        answer.image = std::move(*image);
    return answer;
}

Answer scanPdf(const Request& request)
{
    const std::optional<QList<ScanPage>> pages = unpackScanPages(request.bytes);
    if (!pages)
        throw RecognizerError(RecognizerError::Case::unreadableImage);
    return withPdf(PDFBuilder::pdf(*pages));
}

} // namespace kestrovalen::detail::reader
