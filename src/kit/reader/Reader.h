#pragma once

#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/ScanPage.h"
#include "kit/extraction/TextRecognizer.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrovalen {

// An image as a reader sent it: its size, and its pixels run-length packed,
// which for a page of paper is a small fraction of them. One a reader's
// answer brought was checked as it came to fill its size exactly, so that
// unpacking it does not fail.
struct PackedImage {
    QSize size;
    int dotsPerMeterX = 0; // 0: none recorded
    int dotsPerMeterY = 0;
    double devicePixelRatio = 1;
    QByteArray pixels;

    [[nodiscard]] bool isNull() const { return size.isEmpty(); }
    // The image itself (RGB32); null when there is none, or when `pixels`
    // do not fill it exactly.
    [[nodiscard]] QImage unpacked() const;
};

// What a reader process may use for one file.
struct ReaderLimits {
    // The reader program; empty: kestrovalen-reader beside the running
    // program, in its libexec folder, or in the build folder.
    QString program;
    // Its own memory (heap, stacks and other private memory), its share of
    // the application's; its address space gets room for its libraries and
    // the allocator's reservations on top.
    qint64 memoryBytes = qint64(384) << 20;
    std::chrono::seconds processorTime = std::chrono::minutes(30); // per file, all threads
    std::chrono::milliseconds perFile = std::chrono::minutes(20);
    std::chrono::milliseconds perPage = std::chrono::minutes(2);
    // Pages one reader reads of a file: a longer document is read in ranges
    // of this many, each by a reader of its own, so that what a reader
    // keeps of the pages it read (the PDF library's, the allocator's) does
    // not grow with the document.
    qsizetype pagesPerReader = 100;
    // The largest file the application keeps: no PDF a reader makes for it
    // (of an image, a scan, a stamp) may be larger.
    qint64 maxFileBytes = qint64(200) << 20;
    // The clock the deadlines run on, and the wait for a reader asked of a
    // template; the steady clock when empty.
    ReadingBudget::Clock clock;
    // Readers with these limits kept started ahead, that have read nothing
    // yet: forking one and letting it shut itself in happens while the files
    // before are read. 0: each starts when it is needed.
    int spares = 2;
    // Readers are forked from a template of the program that has loaded
    // what every file needs (libraries, fonts, the recognition engine) and
    // reads nothing itself; false: each reader is a program start of its own.
    bool prepared = true;
};

// Files from outside are parsed, decoded, rendered and recognised only in a
// reader process (kestrovalen-reader), forked from a template that holds no
// file (see ReaderLimits::prepared) or started on its own, with hard memory,
// processor-time and task limits and a minimal environment, that shuts
// itself in before it reads, and that the application ends with whatever it
// started at its deadline or on cancel. Every answer is checked as outside
// input. Each file gets a reader of its own, ended once it answered, so that
// a reader a file took over learns nothing of the next; only a reader that
// holds one document's pages is kept for that document. A reader that ends
// before it took a request in (it died while idle, or did not start) is
// replaced once. The calls block: they are made from worker threads.
//
// Failures: RecognizerError (the reader refused the file; cancelled when
// `cancel` was cancelled), RecognitionEngineError, and ReaderError (the
// reader had to be ended, crashed, or is missing), whose message names `name`.
namespace Reader {

// The reader program that `limits` name or that is found.
[[nodiscard]] QString program(const ReaderLimits& limits);

struct Document {
    QByteArray pdf; // the file as a PDF: itself, or the PDF an image became
    TextRecognizer::Reading reading;
    // The first page's preview when one was asked for, as the reader sent
    // it: a draft holds it so until it is shown.
    PackedImage firstPage;
};

// Told, before a reader is asked for its part of a reading, the most that
// the reading then holds besides the file's bytes: what earlier answers
// brought and the most this one brings. False stops the reading (cancelled);
// it may also wait for room, or throw.
using Room = std::function<bool(qint64 bytes)>;

// A file to import: an image (`image`: its name says so, else its content)
// becomes a PDF; then its first `maxPages` pages (0: all) are read and,
// with `previewWidth` > 0, its first page drawn. Its pages are no more than
// its bytes can hold, whatever a reader says, and its text no more than the
// application keeps of a file: a file with more is kept to its first part
// (reading.textCut).
[[nodiscard]] Document read(const QByteArray& bytes, bool image, qsizetype maxPages, int previewWidth,
    const QString& name, const ReaderLimits& limits, const ReadingBudget& cancel = ReadingBudget(),
    const Room& room = {});

// A scanned image file as a page of a scan; `dpi` when the file records none.
[[nodiscard]] ScanPage scan(const QByteArray& file, double dpi, const ReaderLimits& limits);

// Starts the template readers are forked from, without waiting for it, so
// that the first file is read as fast as the next.
void prepare(const ReaderLimits& limits = {});

// Ends the idle readers and the templates (their memory goes back; the next
// file starts them again).
void closeIdle();

// A stored scan drawn again at `dpi` (PDFBuilder::compactScan); none when it
// is no scan, cannot be read or would not be made.
[[nodiscard]] std::optional<QByteArray> compactScan(const QByteArray& pdf, double dpi, const QString& name,
    const ReaderLimits& limits, const ReadingBudget& cancel = ReadingBudget());

// The PDF with `text` stamped on every page (Share::watermark); none when it
// cannot be read as a PDF with pages.
[[nodiscard]] std::optional<QByteArray> watermark(
    const QByteArray& pdf, const QString& text, const QString& name, const ReaderLimits& limits);

// The PDF of scanned pages (PDFBuilder::pdf); none when no page is usable.
[[nodiscard]] std::optional<QByteArray> scanPdf(const QList<ScanPage>& pages, const ReaderLimits& limits);

// An image file's first picture upright, its longer side at most `maxPixel`;
// a null image when it is none or the reader failed on it.
[[nodiscard]] QImage picture(const QByteArray& file, int maxPixel, const ReaderLimits& limits);

// The pages of one PDF drawn as previews by a reader that keeps the
// document open between pages. Failures give a null image, never an error.
// Calls may come from several threads at once.
class Pages {
public:
    Pages(QByteArray pdf, ReaderLimits limits);
    ~Pages();
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    // Page `index` at most `maxWidth` pixels wide.
    [[nodiscard]] QImage draw(int index, int maxWidth);
    // Page `index` as a thumbnail `width` pixels wide; its device-pixel
    // ratio makes its device-independent size the page's size in points.
    [[nodiscard]] QImage thumbnail(int index, int width);
    // The document's page count, known once a page was asked for; 0 before,
    // or when the reader could not open it.
    [[nodiscard]] qsizetype pageCount() const;

    // Each page's size in points, in order (0 × 0 for a page that cannot be
    // shown). Throws as read() does when the document does not open.
    [[nodiscard]] QList<QSizeF> layout(const ReadingBudget& cancel = ReadingBudget());
    // Page `index` `width` pixels wide (a page less than a point wide comes
    // narrower), within the limits' time per page; a null image when it
    // cannot be drawn in time or at all.
    [[nodiscard]] QImage page(int index, int width, const ReadingBudget& cancel = ReadingBudget());

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace Reader

} // namespace kestrovalen
