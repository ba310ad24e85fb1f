#pragma once

// What the reader process does for the application besides reading files to
// import: the pages of a document to be shown, a scan made smaller, the page
// stamp of a share, a picture, the PDF of a scan. Each takes a request and
// gives its answer; RecognizerError and RecognitionEngineError go to the
// caller as for any request.

#include "kit/extraction/PdfDocument_p.h"
#include "kit/reader/ReaderProtocol_p.h"

#include <exception>
#include <memory>

namespace Poppler {
class Document;
}

namespace kestrovalen {
class ReadingBudget;
}

namespace kestrovalen::detail::reader {

// The document that layout, render and thumbnail requests name: kept open
// between them, so that its pages need not be sent and parsed each time.
struct Held {
    Held();
    ~Held();
    quint64 id = 0;
    QByteArray bytes;
    OpenPdf document;
    std::exception_ptr refused; // why it did not open, when it did not
};

// Takes the request's document into `held` when it carries one; false when
// it names a document that is not held (the answer is then unknownDocument).
[[nodiscard]] bool hold(const Request& request, Held& held);

[[nodiscard]] Answer layoutPages(const Request& request, Held& held);
[[nodiscard]] Answer compactScan(const Request& request, const ReadingBudget& budget);
[[nodiscard]] Answer stampPages(const Request& request);
[[nodiscard]] Answer drawPicture(const Request& request);
[[nodiscard]] Answer scanPdf(const Request& request);

} // namespace kestrovalen::detail::reader
