#pragma once

// The messages between the application and its reader process: frames of a
// 32-bit length, a type byte and a QDataStream body, over the reader's
// standard input and output. Everything the reader sends is outside input
// to the application and is checked as it is decoded.

#include "kit/extraction/TextLine.h"

#include <QByteArray>
#include <QImage>
#include <QList>

#include <optional>

namespace kestrovalen::detail::reader {

// No frame is larger: a PDF made of a 64-megapixel photo is some tens of
// megabytes, a file to read at most the server's largest upload.
inline constexpr qint64 kMaxFrame = qint64(1) << 30;
// No answer carries an image larger than this (a preview or the first page).
inline constexpr qint64 kMaxImagePixels = 16'000'000;
// The reader ends with this code when an allocation fails.
inline constexpr int kOutOfMemoryExit = 86;

enum class FrameType : quint8 { request = 1, pageStarted = 2, answer = 3 };

enum class Kind : quint8 {
    read = 1, // a file to import: its lines, the PDF it becomes, its first page
    render = 2, // one page of a PDF, for a preview
    scan = 3, // a scanned image as a scan page
};

struct Request {
    Kind kind = Kind::read;
    QByteArray bytes; // render: empty when `document` is held already
    quint64 document = 0; // render: the document's number for this process
    bool image = false; // read: the file's name says it is an image
    qint32 maxPages = 0; // read: 0 reads every page
    qint32 width = 0; // read: the first page's preview width (0: none); render: the width
    qint32 page = 0; // render
    double dpi = 0; // scan: the resolution when the file records none
    qint64 perFileMs = 0;
    qint64 perPageMs = 0;
    qint32 cpuSeconds = 0; // processor time for this request; 0: no limit
};

enum class Status : quint8 {
    ok = 0,
    refused = 1, // a RecognizerError; `errorCase` says which
    engineFailed = 2, // a RecognitionEngineError; `errorCase` says which
    unknownDocument = 3, // render: the document is not held; send it
};

struct Answer {
    Status status = Status::ok;
    qint32 errorCase = 0;
    QByteArray pdf; // read: the PDF an image became; empty when the file was one
    qint64 pageCount = 0;
    qint64 pagesRead = 0;
    QList<TextLine> lines;
    QImage image; // read: the first page's preview; render: the page; RGB32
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

// One frame: length, type, body. Blocking; false when the stream ended or failed.
bool writeFrame(int fd, FrameType type, const QByteArray& body);
// Reads one frame; none at the end of the stream or on a malformed frame.
struct Frame {
    FrameType type;
    QByteArray body;
};
[[nodiscard]] std::optional<Frame> readFrame(int fd);

} // namespace kestrovalen::detail::reader
