#pragma once

// The messages between the application and its reader process: frames of a
// 32-bit length, a type byte and a QDataStream body, over the reader's
// standard input and output. An answer's image follows it in a frame of its
// own that holds its pixels packed: a page is mostly paper, and eight
// megabytes of it through a pipe cost more than drawing them. Everything the
// reader sends is outside input to the application and is checked as it is
// decoded.

#include "kit/extraction/ScanPage.h"
#include "kit/extraction/TextLine.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QString>

#include <optional>

namespace kestrovalen::detail::reader {

// No frame is larger: a PDF made of a 64-megapixel photo is some tens of
// megabytes, a file to read at most the server's largest upload.
inline constexpr qint64 kMaxFrame = qint64(1) << 30;
// No answer carries an image larger than this (a preview or the first page).
inline constexpr qint64 kMaxImagePixels = 16'000'000;
// The reader ends with this code when an allocation fails.
inline constexpr int kOutOfMemoryExit = 86;

// The reader sends `accepted` once it holds a whole request, before it
// works on it: a reader that ends before then did so for no fault of the file.
enum class FrameType : quint8 { request = 1, pageStarted = 2, answer = 3, pixels = 4, accepted = 5 };

enum class Kind : quint8 {
    read = 1, // a file to import: its lines, the PDF it becomes, its first page
    render = 2, // one page of a PDF, for a preview
    scan = 3, // a scanned image as a scan page
    thumbnail = 4, // one page of a PDF as a thumbnail, as render
    layout = 5, // the sizes of a PDF's pages; the document is then held as for render
    compact = 6, // a scanned PDF drawn again at `dpi`: the smaller PDF, or none
    stamp = 7, // a PDF with `text` stamped across every page, or none
    picture = 8, // an image file drawn at most `width` pixels on its longer side
    scanPdf = 9, // scanned pages, as packScanPages() gives them, made one PDF
};
inline constexpr quint8 kLastKind = quint8(Kind::scanPdf);

struct Request {
    Kind kind = Kind::read;
    QByteArray bytes; // render, thumbnail: empty when `document` is held already
    quint64 document = 0; // render, thumbnail: the document's number for this process
    bool image = false; // read: the file's name says it is an image
    qint32 maxPages = 0; // read: 0 reads every page
    qint32 width = 0; // read: the first page's preview width (0: none); render, thumbnail: the width
    qint32 page = 0; // render, thumbnail
    double dpi = 0; // scan: the resolution when the file records none; compact: the resolution
    QString text; // stamp
    qint64 perFileMs = 0;
    qint64 perPageMs = 0;
    qint32 cpuSeconds = 0; // processor time for this request; 0: no limit
};

enum class Status : quint8 {
    ok = 0,
    refused = 1, // a RecognizerError; `errorCase` says which
    engineFailed = 2, // a RecognitionEngineError; `errorCase` says which
    unknownDocument = 3, // render, thumbnail: the document is not held; send it
};

struct Answer {
    Status status = Status::ok;
    qint32 errorCase = 0;
    // read: the PDF an image became, empty when the file was one; compact,
    // stamp, scanPdf: the PDF made, empty when none was
    QByteArray pdf;
    qint64 pageCount = 0;
    QList<QSizeF> pageSizes; // layout: each page's size in points; empty where unknown
    qint64 pagesRead = 0;
    QList<TextLine> lines;
    // read: the first page's preview; render, thumbnail: the page. Sent as
    // pixelsOf() gives it; decoded, it has its size, resolution and
    // device-pixel ratio, and its pixels come in the pixels frame.
    QImage image;
    // scan
    QByteArray jpeg;
    QByteArray thumbnail;
    qint64 width = 0;
    qint64 height = 0;
    double dpi = 0;
    bool blank = false;
};

// A request is sent as its head, then the bytes' length prefix, then the
// bytes themselves, so that a large file is never copied to be sent.
[[nodiscard]] QByteArray encodeHead(const Request& request);
[[nodiscard]] QByteArray bytesPrefix(const QByteArray& bytes);
[[nodiscard]] std::optional<Request> decodeRequest(const QByteArray& body);
[[nodiscard]] QByteArray encode(const Answer& answer);
// None when the body is not a well-formed answer within the limits.
[[nodiscard]] std::optional<Answer> decodeAnswer(const QByteArray& body);
// Scanned pages as a scanPdf request's bytes: what their PDF needs of each.
[[nodiscard]] QByteArray packScanPages(const QList<ScanPage>& pages);
[[nodiscard]] std::optional<QList<ScanPage>> unpackScanPages(const QByteArray& bytes);
// The answer's image as it goes in its pixels frame: RGB32, rows unpadded;
// null when the answer has none.
[[nodiscard]] QImage pixelsOf(const QImage& image);

// The pixels frame's body: words of a head, then pixels. A head with the
// top bit set is a run of that many of the one pixel that follows; else it
// is that many literal pixels that follow.
[[nodiscard]] QByteArray packPixels(const QImage& image);
// The most bytes a pixels frame for `image` holds.
[[nodiscard]] qint64 maxPackedSize(const QImage& image);
// Fills `image`, as decodeAnswer() made it, from a pixels frame's body;
// false unless the body fills it exactly.
[[nodiscard]] bool unpackPixels(QByteArrayView body, QImage& image);

// Bytes to receive into, on large pages where they are many.
class Buffer {
public:
    explicit Buffer(qsizetype size);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // Null when the memory could not be had.
    [[nodiscard]] char* data() const { return m_data; }
    [[nodiscard]] qsizetype size() const { return m_size; }

private:
    char* m_data = nullptr;
    qsizetype m_size = 0;
    size_t m_mapped = 0;
};

// One frame: length, type, body. Blocking; false when the stream ended or failed.
bool writeFrame(int fd, FrameType type, const QByteArray& body);
bool writeFrame(int fd, FrameType type, QByteArrayView body);
// Reads one frame; none at the end of the stream or on a malformed frame.
struct Frame {
    FrameType type;
    QByteArray body;
};
[[nodiscard]] std::optional<Frame> readFrame(int fd);

} // namespace kestrovalen::detail::reader
