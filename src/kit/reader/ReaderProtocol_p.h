#pragma once

// The messages between the application and its reader process: frames of a
// 32-bit length, a type byte and a QDataStream body, over the reader's
// standard input and output. An answer's image follows it in a frame of its
// own that holds its pixels packed: a page is mostly paper, and eight
// megabytes of it through a pipe cost more than drawing them. Everything the
// reader sends is outside input to the application and is checked as it is
// decoded.

#include "kit/extraction/ImageDecoding_p.h"
#include "kit/extraction/ScanPage.h"
#include "kit/extraction/TextLine.h"
#include "kit/reader/Reader.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QString>

#include <functional>
#include <limits>
#include <optional>

namespace kestrovalen::detail::reader {

// No frame is larger: a PDF made of a 64-megapixel photo is some tens of
// megabytes, a file to read at most the server's largest upload.
inline constexpr qint64 kMaxFrame = qint64(1) << 30;
// No answer carries an image larger than this (a picture)…
inline constexpr qint64 kMaxImagePixels = 16'000'000;
// …and no page drawn, for a preview or as a file's first page, larger than this.
inline constexpr qint64 kMaxPreviewPixels = 8'000'000;
// More pages than any document a household keeps; a page tree that claims
// more is not laid out.
inline constexpr qint64 kMaxLaidOutPages = 20'000;
// What a PDF's bytes can hold, whatever a reader says of it: a page takes
// some bytes of the file, however compressed (a blank one in an object
// stream some nine).
inline constexpr qint64 kMinPageBytes = 4;
// Its text is bounded by what the application holds of it
// (TextLine::heldBytes()), not by the file's bytes: the pages of a pad of
// forms draw one form that holds their text, a compressed book's text is
// many times its bytes. A page of small print holds some ten thousand
// characters (some fifty kilobytes held), a spreadsheet printed to fit on
// one page some ten thousand cells (about a megabyte): one answer brings
// no more than eight times that a page…
inline constexpr qint64 kMaxPageText = qint64(8) << 20;
// …and no more than this in all, so that the room made for it before it is
// asked stays that of a few files; a reader that has more to say says how
// far it came, and a reader of its own goes on from there…
inline constexpr qint64 kMaxAnswerText = qint64(16) << 20;
// …up to what the application keeps of one file, all its answers together:
// what a book of the most pages an import reads holds several times over.
// A file with more is kept to its first part, and its draft says so.
inline constexpr qint64 kMaxReadingText = qint64(64) << 20;
// The least a line takes as it travels: its text's length, its page and box;
// at most half what it is held in.
inline constexpr qint64 kMinLineBytes = 44;
// A page of a PDF made of an image: its JPEG, at the quality used under a
// byte a pixel (noise takes 0.6) of at most the pixels an image decodes to,
// and the page's own objects…
inline constexpr qint64 kMaxImagePageBytes = detail::kMaxDecodePixels + (qint64(64) << 10);
// …and no more than its file's bytes allow: a fax page of some kilobytes
// becomes a JPEG of a megabyte, a checkerboard some hundred times its file,
// a page of one colour about a megabyte whatever its file.
inline constexpr qint64 kImageGrowth = 4096;
inline constexpr qint64 kImagePageFloor = qint64(4) << 20;
// A PDF made from the request's bytes (compacted, stamped, of scanned
// pages) keeps their pages and adds little to each.
inline constexpr qint64 kMadeSlack = qint64(4) << 20;
// The reader ends with this code when an allocation fails…
inline constexpr int kOutOfMemoryExit = 86;
// …and with this one when the system refused it a thread it needed.
inline constexpr int kNoThreadExit = 88;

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
    qint32 firstPage = 0; // read: the first page to read, counted from 0
    qint32 maxPages = 0; // read: 0 reads every page from `firstPage` on
    qint32 width = 0; // read: the first page's preview width (0: none); render, thumbnail: the width
    qint32 page = 0; // render, thumbnail
    double dpi = 0; // scan: the resolution when the file records none; compact: the resolution
    QString text; // stamp
    qint64 perFileMs = 0;
    qint64 perPageMs = 0;
    qint32 cpuSeconds = 0; // processor time for this request; 0: no limit
    // read: the most the answer's lines may take as the application holds
    // them; the reader stops where they would take more (Answer::textCut).
    qint64 textBytes = 0;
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
    qint64 pagesRead = 0; // from the request's first page on
    QList<TextLine> lines; // each on its page, counted from the document's first
    // read: the lines reached the request's textBytes: the pages after
    // those read were left and, where none was read whole, the first one's
    // lines are there in part.
    bool textCut = false;
    // read: the first page's preview; render, thumbnail, picture: the page.
    // Sent as pixelsOf() gives it; decoded, it has its size, resolution and
    // device-pixel ratio, and its pixels come in the pixels frame. Where the
    // answer's image is kept packed (Expected::packed), it is decoded into
    // `packed` instead.
    QImage image;
    PackedImage packed;
    // scan
    QByteArray jpeg;
    QByteArray thumbnail;
    qint64 width = 0;
    qint64 height = 0;
    double dpi = 0;
    bool blank = false;
};

// A request is sent as its head, then the bytes' length prefix, then the
// bytes themselves, so that a large file is never copied to be sent; the
// request decoded keeps them in the body's memory.
[[nodiscard]] QByteArray encodeHead(const Request& request);
[[nodiscard]] QByteArray bytesPrefix(const QByteArray& bytes);
[[nodiscard]] std::optional<Request> decodeRequest(QByteArray body);

// What the answer to a request may hold: what was asked for, and no more.
struct Expected {
    qint64 pdfBytes = 0; // the PDF made
    qint64 firstPage = 0; // lines: on pages from this one…
    qint64 pages = 0; // …on this many at most
    bool onPagesRead = false; // …and only on the pages the answer says it read
    // The most pages the file can have: an image other than a TIFF has one,
    // a PDF what its bytes hold.
    qint64 filePages = std::numeric_limits<qint64>::max();
    // The most the lines take as the application holds them: what their
    // pages may bring, and what is left of the reading's text.
    qint64 textBytes = 0;
    qint32 imageWidth = 0; // the image's width at most; 0: no image
    qint32 imageHeight = 0; // its height at most; 0: as imagePixels allows
    qint64 imagePixels = kMaxImagePixels;
    qint64 scanBytes = 0; // a scanned page's JPEG and thumbnail together
    qint64 pageSizes = 0; // layout: the sizes of this many pages
    // The image is kept as it came, its pixels checked but not unpacked:
    // a read's first page waits in a draft until it is shown, if ever.
    bool packed = false;
};
// `maxFileBytes`: the largest file the application keeps, which no PDF made
// for it exceeds. A read's lines may take what its pages may bring; its
// request is to carry `textBytes` on (withText()).
[[nodiscard]] Expected expectedFor(const Request& request, qint64 maxFileBytes);
// The request and its expectation with the lines' bound lowered to
// `textBytes` (what is left of the reading's), said in the request too.
void withText(Request& request, Expected& expected, qint64 textBytes);
// The most pages a PDF of `bytes` holds.
[[nodiscard]] qint64 pdfPages(qint64 bytes);
// The longest body an answer within `expected` takes.
[[nodiscard]] qint64 maxAnswerSize(const Expected& expected);
// The most such an answer holds once received: its body, its lines taken
// in, and its image's pixels packed or not.
[[nodiscard]] qint64 maxReceivedSize(const Expected& expected);

// An answer's body holds its fields, then the made PDF or the scanned JPEG
// as they are, so that the decoded answer keeps them in the body's memory.
[[nodiscard]] QByteArray encode(const Answer& answer);
// None when the body is not a well-formed answer within `expected`;
// `tooMuchText` is set where it was refused for its lines' text alone.
[[nodiscard]] std::optional<Answer> decodeAnswer(QByteArray body, const Expected& expected, bool* tooMuchText = nullptr);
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
[[nodiscard]] qint64 maxPackedSize(QSize size);
// Fills `image`, as decodeAnswer() made it, from a pixels frame's body
// that comes in pieces of any size, so that the packed pixels are never
// held whole beside the image.
class PixelUnpacker {
public:
    explicit PixelUnpacker(QImage& image);
    // Checks that the pieces fill `pixels` pixels exactly, writing none.
    explicit PixelUnpacker(qsizetype pixels);
    // False once the pieces so far cannot be the start of the image's body.
    [[nodiscard]] bool feed(QByteArrayView piece);
    // Whether the pieces filled the image exactly.
    [[nodiscard]] bool finished() const;

private:
    uchar* m_pixels = nullptr; // none: the pieces are only checked
    qsizetype m_bytes = 0; // of the image's pixels
    qsizetype m_at = 0; // bytes filled
    char m_word[4] = {};
    int m_wordLength = 0;
    qsizetype m_run = 0; // pixels the next word repeats
    qsizetype m_literal = 0; // bytes of pixels that follow as they are
    bool m_failed = false;
};
// The same for a body given whole.
[[nodiscard]] bool unpackPixels(QByteArrayView body, QImage& image);

// The answer to one request from the reader's frames, each read wholly
// through `fill` (false when the reader ended or the call must stop): the
// notices, each of which `inOrder` is asked about as it comes, then the
// answer within `expected`, then its image's pixels, unpacked or, where
// `expected` keeps it packed, checked and kept. `nonsense` is set when
// the frames are none that answer the request; `tooMuchText` as well where
// the answer was one but for lines past what it may bring.
struct Reception {
    std::optional<Answer> answer;
    bool nonsense = false;
    bool tooMuchText = false;
};
[[nodiscard]] Reception receiveAnswer(const std::function<bool(char* into, qsizetype size)>& fill,
    const Expected& expected, const std::function<bool(FrameType type)>& inOrder);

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
