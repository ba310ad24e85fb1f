#include "kit/extraction/TextRecognizer.h"
#include "kit/extraction/TextRecognizer_p.h"

#include "kit/core/RoomGate.h"
#include "kit/extraction/AllocationWatch_p.h"
#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognitionEngines_p.h"
#include "kit/extraction/RecognizerError.h"

#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <new>
#include <numbers>

namespace kestrovalen {

namespace {

constexpr double kMaxTilt = std::numbers::pi / 18;
constexpr double kMinTilt = std::numbers::pi / 1200;
constexpr double kMinTiltEdge = 60;
constexpr double kMinTextHeight = 0.006;
constexpr int kRecognitionDpi = 300;
// About one check per eleven content operators: a dense page of text runs a
// few thousand, a detailed map some hundred thousand.
constexpr qint64 kMaxTextChecks = 100'000;

QSet<char32_t> makeAllowed()
{
    QSet<char32_t> set;
    for (char32_t c = U'a'; c <= U'z'; ++c)
        set.insert(c);
    for (char32_t c = U'A'; c <= U'Z'; ++c)
        set.insert(c);
    for (char32_t c = U'0'; c <= U'9'; ++c)
        set.insert(c);
    for (char32_t c : std::u32string_view(U"äöüÄÖÜß"
                                          U" \u2009\u202F\u00A0"
                                          U".,;:-/\\()[]%$&+*#'\"!?@_<>=|"
                                          U"\u2013€§°²³"
                                          U"éèêáàâóòôúùûíìîçñ"
                                          U"ÉÈÁÀÓÒÚÙÍÌÇÑ"))
        set.insert(c);
    return set;
}

bool isClean(const QString& reading)
{
    const QSet<char32_t>& allowed = TextRecognizer::allowed();
    for (const char32_t c : reading.toUcs4())
        if (!allowed.contains(c))
            return false;
    return true;
}

// Poppler asks this every few content operators while it collects a page's
// text: it ends the work once the budget is exhausted, or once the page has
// run more operators than any real page needs (their text would pile up in
// memory without bound).
struct TextWork {
    const ReadingBudget* budget = nullptr;
    qint64 checks = 0;
    bool overrun = false;

    static bool shouldAbort(const QVariant& closure)
    {
        auto* work = reinterpret_cast<TextWork*>(closure.value<quintptr>());
        if (++work->checks > kMaxTextChecks) {
            work->overrun = true;
            return true;
        }
        return work->budget && work->budget->exhausted();
    }
};

QList<TextLine> textLayer(const Poppler::Page& page, qint64 index, const ReadingBudget* budget)
{
    const QSizeF size = page.pageSizeF();
    if (!(size.width() > 0) || !(size.height() > 0) || !std::isfinite(size.width()) || !std::isfinite(size.height()))
        return {};

    QList<TextLine> lines;
    QString text;
    QRectF box;
    auto finish = [&] {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty())
            lines.append(TextLine{trimmed, index, box.x() / size.width(), box.y() / size.height(),
                                  box.width() / size.width(), box.height() / size.height()});
        text.clear();
        box = QRectF();
    };

    // Words come in the page's reading order; a word's successor on the same
    // line is linked, so a missing link ends the line.
    TextWork work{budget};
    const std::vector<std::unique_ptr<Poppler::TextBox>> words
        = page.textList(Poppler::Page::Rotate0, &TextWork::shouldAbort, QVariant::fromValue(quintptr(&work)));
    if (budget)
        budget->check();
    if (work.overrun)
        throw RecognizerError(RecognizerError::Case::tooComplex);
    const Poppler::TextBox* previous = nullptr;
    for (const auto& word : words) {
        if (previous && previous->nextWord() != word.get())
            finish();
        else if (previous && previous->hasSpaceAfter())
            text += QLatin1Char(' ');
        text += word->text();
        box = box.isNull() ? word->boundingBox() : box.united(word->boundingBox());
        previous = word.get();
    }
    finish();
    return lines;
}

// The resolution the engine is told an image has: its own when plausible,
// else that of an ordinary scan (a fresh image says 96 dpi).
int engineDpi(double imageDpi)
{
    return imageDpi >= 70 && imageDpi <= 2400 && std::abs(imageDpi - 96) > 0.5 ? int(std::lround(imageDpi)) : 300;
}

// Small print scanned below 300 dpi loses commas and digits in the engine;
// it reads such pages enlarged to 300 dpi. The engine's image stays within
// maxRecognitionPixels, so a larger one is made smaller instead.
double enlargement(int dpi, double pixels)
{
    const double factor = dpi < kRecognitionDpi ? double(kRecognitionDpi) / dpi : 1.0;
    return std::min(factor, std::sqrt(double(TextRecognizer::maxRecognitionPixels) / pixels));
}

// A page in recognition holds its bitmaps and the engine's working copies of
// them, some ten bytes per pixel the engine sees. Pages are recognised side
// by side only while their pixels stay within this (two A4 pages at 300
// dpi), so that memory grows neither with the cores nor with the pages; a
// larger page runs alone.
constexpr qint64 kPixelsInFlight = 18'000'000;

RoomGate& pixelGate()
{
    static RoomGate gate(kPixelsInFlight);
    return gate;
}

class PixelSlot {
public:
    PixelSlot(qint64 pixels, const ReadingBudget* budget)
        : m_pixels(std::clamp<qint64>(pixels, 1, kPixelsInFlight))
    {
        // Waits for room, looking at the budget now and then.
        if (!pixelGate().acquire(m_pixels, [budget] { return budget && budget->exhausted(); }))
            budget->check();
    }
    ~PixelSlot() { pixelGate().release(m_pixels); }
    PixelSlot(const PixelSlot&) = delete;
    PixelSlot& operator=(const PixelSlot&) = delete;

private:
    qint64 m_pixels;
};

// The size of the image the engine reads for one of `size` at `dpi`.
QSize engineSize(QSize size, int dpi)
{
    const double factor = enlargement(dpi, double(size.width()) * size.height());
    if (factor == 1.0)
        return size;
    return QSize(std::max(1, int(size.width() * factor)), std::max(1, int(size.height() * factor)));
}

// A grey image enlarged to `size` by bilinear interpolation, grey to grey:
// Qt's smooth scaling makes a four-byte copy of both the image and its
// result first, four times the memory of the grey pair, and a page in
// recognition holds them all at once. Null when the memory ran out.
QImage enlarged(const QImage& grey, QSize size)
{
    QImage result(size, QImage::Format_Grayscale8);
    if (result.isNull())
        return result;
    // Where each target column and row falls in the source, pixel centres
    // on pixel centres, with the weight of the next one in 256ths.
    const auto places = [](int from, int to) {
        std::vector<std::pair<int, int>> place(static_cast<size_t>(to));
        const double step = double(from) / to;
        for (int i = 0; i < to; ++i) {
            const double at = std::clamp((i + 0.5) * step - 0.5, 0.0, double(from - 1));
            const int left = std::min(int(at), from - 1);
            place[size_t(i)] = {left, left + 1 < from ? int(std::lround((at - left) * 256)) : 0};
        }
        return place;
    };
    const std::vector<std::pair<int, int>> columns = places(grey.width(), size.width());
    const std::vector<std::pair<int, int>> rows = places(grey.height(), size.height());
    std::vector<int> upper(size_t(size.width()));
    std::vector<int> lower(size_t(size.width()));
    const auto across = [&](int row, std::vector<int>& into) {
        const uchar* line = grey.constScanLine(row);
        for (size_t x = 0; x < columns.size(); ++x) {
            const auto [left, weight] = columns[x];
            into[x] = line[left] * (256 - weight) + (weight ? line[left + 1] * weight : 0);
        }
    };
    int done = -1; // the source row in `upper`
    for (int y = 0; y < size.height(); ++y) {
        const auto [top, weight] = rows[size_t(y)];
        if (top != done) {
            if (done >= 0 && top == done + 1)
                std::swap(upper, lower);
            else
                across(top, upper);
            if (top + 1 < grey.height())
                across(top + 1, lower);
            done = top;
        }
        uchar* line = result.scanLine(y);
        for (size_t x = 0; x < columns.size(); ++x) {
            const int value = upper[x] * (256 - weight) + (weight ? lower[x] * weight : 0);
            line[x] = uchar((value + (1 << 15)) >> 16);
        }
    }
    return result;
}

qint64 area(QSize size)
{
    return qint64(size.width()) * size.height();
}

// `image` is taken over so that its colours can go as soon as its grey copy
// is made.
QList<TextLine> recognizeImage(QImage image, qint64 page, const ReadingBudget* budget, bool inSlot = false)
{
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return {};
    int dpi = engineDpi(image.dotsPerMeterX() * 0.0254);
    const QSize size = engineSize(image.size(), dpi);
    std::optional<PixelSlot> slot;
    if (!inSlot)
        slot.emplace(area(size), budget);

    // Grey first and resized after, at a quarter of the memory. Each step
    // allocates a whole bitmap, and one that fails gives a null image, which
    // the engine must never be handed: the memory ran out, as for any other
    // allocation that fails.
    QImage grey = detail::onWhite(std::move(image));
    if (!grey.isNull())
        grey = grey.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull())
        throw std::bad_alloc();
    if (size != grey.size()) {
        const double factor = double(size.width()) / grey.width();
        grey = size.width() > grey.width() ? enlarged(grey, size)
                                           : grey.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!grey.isNull() && grey.format() != QImage::Format_Grayscale8)
            grey = grey.convertToFormat(QImage::Format_Grayscale8);
        if (grey.isNull())
            throw std::bad_alloc();
        dpi = std::max(1, int(std::lround(dpi * factor)));
    }

    const double w = grey.width();
    const double h = grey.height();
    // The engine's image library gives up on a picture it cannot allocate
    // and reads nothing in it.
    const detail::AllocationWatch watch;
    const QList<detail::EngineLine> engineLines = detail::recognizeLines(grey, dpi, budget);
    if (watch.failed())
        throw std::bad_alloc();
    std::vector<TextRecognizer::Quad> quads;
    QStringList readings;
    for (const detail::EngineLine& line : engineLines) {
        if (line.bottom - line.top < kMinTextHeight * h)
            continue;
        const std::optional<QString> reading = TextRecognizer::bestReading({line.reading});
        if (!reading)
            continue;
        // A parallelogram with the baseline's slope inside the reported box,
        // so that an untilted page keeps the box exactly.
        const double boxHeight = line.bottom - line.top;
        const double rise = std::clamp(line.baselineSlope * (line.right - line.left), -boxHeight, boxHeight);
        const double topLeft = line.top + std::max(0.0, -rise);
        const double topRight = line.top + std::max(0.0, rise);
        const double bottomLeft = line.bottom - std::max(0.0, rise);
        const double bottomRight = line.bottom - std::max(0.0, -rise);
        quads.push_back(TextRecognizer::Quad{QPointF(line.left, h - topLeft), QPointF(line.right, h - topRight),
                             QPointF(line.left, h - bottomLeft), QPointF(line.right, h - bottomRight)});
        readings.append(*reading);
    }

    const double angle = TextRecognizer::Quad::tilt(quads);
    QList<TextLine> lines;
    lines.reserve(qsizetype(quads.size()));
    for (size_t i = 0; i < quads.size(); ++i)
        lines.append(quads[i].line(readings[qsizetype(i)], page, angle, QSizeF(w, h)));
    return lines;
}

// The resolution a page is drawn at to be recognised: the recognition
// scale or, for a page too large for it, no larger than the engine reads
// it; 0 when it cannot be drawn.
double drawingDpi(QSizeF points)
{
    return detail::resolutionWithin(points, TextRecognizer::recognitionScale * 72, TextRecognizer::maxRecognitionPixels);
}

// What the engine reads in a page's rendering, at the recognition scale or,
// for a page too large for it, the largest scale within the pixel cap.
QList<TextLine> drawnLines(const Poppler::Page& page, int index, const ReadingBudget* budget)
{
    const QSizeF points = page.pageSizeF();
    const double dpi = drawingDpi(points);
    if (dpi <= 0)
        return {};
    // The drawing counts towards the page's room as well.
    const PixelSlot slot(area(TextRecognizer::recognitionSize(points)), budget);
    std::optional<QImage> image = detail::renderPage(page, dpi, budget);
    if (budget)
        budget->check();
    // A page of a size that can be drawn, drawn to nothing within its
    // budget: its bitmap could not be allocated.
    if (!image)
        throw std::bad_alloc();
    QList<TextLine> lines = recognizeImage(std::move(*image), index, budget, true);
#ifdef __GLIBC__
    // What a page left free goes back to the system rather than staying in
    // this thread's arena, so that a long document does not pile it up.
    malloc_trim(0);
#endif
    return lines;
}

// A page's lines: its own text when it has enough of it, else what the
// engine reads in its rendering.
QList<TextLine> pageLines(const Poppler::Document& document, int index, const ReadingBudget* budget)
{
    const std::unique_ptr<Poppler::Page> page(document.page(index));
    if (!page)
        return {};
    QList<TextLine> embedded = textLayer(*page, index, budget);
    if (embedded.size() >= TextRecognizer::embeddedLineThreshold)
        return embedded;
    return drawnLines(*page, index, budget);
}

// Pages of one document are shared out to workers through a counter, each
// worker with its own parsed copy of the document (the reader is not safe
// to share between threads). The workers are threads of the global pool, as
// Qt converts and scales a large image on the calling thread there: from
// any other thread it hands the bitmap's stripes to pool threads of its own,
// each with a stack and an allocator arena, and waits for them for ever
// where memory ran out before they started. A pool too busy for them runs
// them on the caller, which waits anyway.
//
// Two workers, not one per core: each keeps an engine of some 40 MB and a
// page of some 100 MB in flight, and every thread that recognises keeps
// memory of its own besides (the allocator's arena per thread).
int recognitionWorkers()
{
    return detail::recognitionWorkers();
}

struct PageRun {
    const QByteArray& bytes;
    const int firstPage;
    const int pageCount; // read from the first on
    const ReadingBudget* budget;
    const detail::AllocationWatch& memory;
    const qint64 textBytes; // pages are taken until those done hold more
    std::vector<QList<TextLine>> lines;
    std::vector<std::exception_ptr> failures;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::atomic<qint64> held{0};

    PageRun(const QByteArray& pdf, int first, int count, const ReadingBudget* limits,
        const detail::AllocationWatch& watch, qint64 text)
        : bytes(pdf)
        , firstPage(first)
        , pageCount(count)
        , budget(limits)
        , memory(watch)
        , textBytes(text)
        , lines(count)
        , failures(count)
    {
    }

    // Whether another page is to be taken: pages are taken in order, so
    // that those done before any left hold more than the text may bring.
    bool more() const { return next.load() < pageCount && !failed.load() && held.load() <= textBytes; }

    void work()
    {
        if (!more())
            return;
        const detail::OpenPdf document = detail::openPdf(bytes);
        if (!document)
            return;
        while (more()) {
            const int index = next++;
            if (index >= pageCount)
                return;
            try {
                const ReadingBudget page = budget->page();
                page.check();
                lines[index] = pageLines(*document, firstPage + index, &page);
                if (memory.failed())
                    throw std::bad_alloc();
                held += heldBytes(lines[index]);
            } catch (...) {
                failures[index] = std::current_exception();
                failed = true;
            }
        }
    }
};

// The pages' lines in order, whole pages while they take no more than
// `textBytes` as the application holds them, or, where the first does not
// fit, its lines that do.
void keepText(TextRecognizer::Reading& reading, std::vector<QList<TextLine>>& pages, qint64 textBytes)
{
    qint64 held = 0;
    for (QList<TextLine>& page : pages) {
        const qint64 bytes = heldBytes(page);
        if (held + bytes > textBytes) {
            reading.textCut = true;
            if (reading.pagesRead > 0)
                return;
            for (TextLine& line : page) {
                held += TextLine::heldBytes(line.text.size());
                if (held > textBytes)
                    return;
                reading.lines.append(std::move(line));
            }
            return;
        }
        held += bytes;
        reading.lines.append(std::move(page));
        ++reading.pagesRead;
    }
}

// Refuses a document of which no page opens (an empty page tree, or one
// that only loops back to itself): it would become a document with nothing
// in it. Usually the first page answers at once.
void requireAPage(const Poppler::Document& document, const ReadingBudget& budget)
{
    for (int index = 0; index < document.numPages(); ++index) {
        if (std::unique_ptr<Poppler::Page>(document.page(index)))
            return;
        if (index % 64 == 63)
            budget.check();
    }
    throw RecognizerError(RecognizerError::Case::unreadable);
}

// The document once it passed what is checked before any page is read.
detail::OpenPdf admittedPdf(const QByteArray& pdf, const ReadingBudget& budget, bool pagesRequired)
{
    budget.check();
    detail::OpenPdf document = detail::openReadablePdf(pdf);
    detail::checkPageWork(pdf, budget);
    if (pagesRequired)
        requireAPage(*document, budget);
    return document;
}

enum class Workers { pool, caller };

// A PDF's `maxPages` pages (all when 0) from `firstPage` on; with
// `pagesRequired`, a document of which no page opens is refused.
TextRecognizer::Reading readPages(const QByteArray& pdf, qsizetype firstPage, qsizetype maxPages,
    const ReadingBudget& budget, const std::function<void(qsizetype pageCount)>& admitted, bool pagesRequired,
    Workers workers = Workers::pool, qint64 textBytes = std::numeric_limits<qint64>::max())
{
    // Memory that ran out anywhere in the reading, in the PDF library's
    // parsing as much as in a page's drawing, may have lost pages or text
    // without a word: such a reading is not given as the document's.
    const detail::AllocationWatch memory;
    detail::OpenPdf document = admittedPdf(pdf, budget, pagesRequired);
    if (memory.failed())
        throw std::bad_alloc();
    TextRecognizer::Reading reading;
    reading.pageCount = std::max(0, document->numPages());
    if (admitted)
        admitted(reading.pageCount);
    const qsizetype first = std::clamp<qsizetype>(firstPage, 0, reading.pageCount);
    const qsizetype rest = reading.pageCount - first;
    const int count = int(maxPages > 0 ? std::min<qsizetype>(rest, maxPages) : rest);
    if (count <= 0)
        return reading;

    // A single page with text of its own is read on this thread: a process
    // that never runs a second thread copies the pages it writes without
    // interrupting another processor. Only a page to be recognised goes to
    // a worker (see recognitionWorkers()).
    if (count == 1 && workers == Workers::pool) {
        const ReadingBudget pageBudget = budget.page();
        pageBudget.check();
        const std::unique_ptr<Poppler::Page> page(document->page(int(first)));
        QList<TextLine> lines = page ? textLayer(*page, first, &pageBudget) : QList<TextLine>();
        if (page && lines.size() < TextRecognizer::embeddedLineThreshold) {
            std::exception_ptr failure;
            QtConcurrent::run(QThreadPool::globalInstance(), [&] {
                try {
                    lines = drawnLines(*page, int(first), &pageBudget);
                } catch (...) {
                    failure = std::current_exception();
                }
            }).waitForFinished();
            if (failure)
                std::rethrow_exception(failure);
        }
        if (memory.failed())
            throw std::bad_alloc();
        std::vector<QList<TextLine>> one {std::move(lines)};
        keepText(reading, one, textBytes);
        return reading;
    }

    // Each worker reads a copy of its own.
    document.reset();
    PageRun run(pdf, int(first), count, &budget, memory, textBytes);
    if (workers == Workers::caller) {
        run.work();
    } else {
        QList<QFuture<void>> running;
        for (int i = 0; i < std::min(count, recognitionWorkers()); ++i)
            running.append(QtConcurrent::run(QThreadPool::globalInstance(), [&run] { run.work(); }));
        for (QFuture<void>& future : running)
            future.waitForFinished();
    }

    for (const std::exception_ptr& failure : run.failures)
        if (failure)
            std::rethrow_exception(failure);
    if (memory.failed())
        throw std::bad_alloc();
    keepText(reading, run.lines, textBytes);
    return reading;
}

} // namespace

const QSet<char32_t>& TextRecognizer::allowed()
{
    static const QSet<char32_t> set = makeAllowed();
    return set;
}

std::optional<QString> TextRecognizer::bestReading(const QStringList& readings)
{
    if (readings.isEmpty())
        return std::nullopt;
    for (const QString& reading : readings)
        if (isClean(reading))
            return reading;
    return readings.first();
}

double TextRecognizer::Quad::tilt(const std::vector<Quad>& quads)
{
    std::vector<double> angles;
    for (const Quad& quad : quads) {
        const double dx = quad.tr.x() - quad.tl.x();
        const double dy = quad.tr.y() - quad.tl.y();
        if (std::hypot(dx, dy) > kMinTiltEdge)
            angles.push_back(std::atan2(dy, dx));
    }
    if (angles.size() < 5)
        return 0;
    std::sort(angles.begin(), angles.end());
    const double median = angles[angles.size() / 2];
    if (std::abs(median) > kMaxTilt || std::abs(median) < kMinTilt)
        return 0;
    return median;
}

TextLine TextRecognizer::Quad::line(const QString& reading, qint64 page, double straightenedBy, QSizeF imageSize) const
{
    const double w = imageSize.width();
    const double h = imageSize.height();
    const double cx = w / 2;
    const double cy = h / 2;
    const double c = std::cos(straightenedBy);
    const double s = std::sin(straightenedBy);
    double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    for (const QPointF& p : {tl, tr, bl, br}) {
        const double dx = p.x() - cx;
        const double dy = p.y() - cy;
        const double x = cx + c * dx + s * dy;
        const double y = cy + c * dy - s * dx;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    return TextLine{reading, page, minX / w, 1 - maxY / h, (maxX - minX) / w, (maxY - minY) / h};
}

QList<TextLine> TextRecognizer::recognize(const QImage& image, qint64 page)
{
    return recognizeImage(image, page, nullptr);
}

QList<TextLine> TextRecognizer::recognize(const QImage& image, qint64 page, const ReadingBudget& budget)
{
    return recognizeImage(image, page, &budget);
}

QList<TextLine> TextRecognizer::embeddedLines(const Poppler::Page& page, qint64 index)
{
    try {
        return textLayer(page, index, nullptr);
    } catch (const RecognizerError&) {
        return {};
    }
}

QSize TextRecognizer::recognitionSize(QSizeF points)
{
    const double dpi = drawingDpi(points);
    if (dpi <= 0)
        return {};
    const QSize drawn(int(std::trunc(points.width() * dpi / 72)), int(std::trunc(points.height() * dpi / 72)));
    return engineSize(drawn, engineDpi(dpi));
}

std::optional<QImage> TextRecognizer::render(const Poppler::Page& page, double scale)
{
    return detail::renderPage(page, scale * 72);
}

QList<TextLine> TextRecognizer::lines(const QByteArray& pdf)
{
    return readPages(pdf, 0, 0, ReadingBudget(), {}, false).lines;
}

QList<TextLine> detail::linesOnThisThread(const QByteArray& pdf)
{
    return readPages(pdf, 0, 0, ReadingBudget(), {}, false, Workers::caller).lines;
}

qsizetype TextRecognizer::admit(const QByteArray& pdf, const ReadingBudget& budget)
{
    return admittedPdf(pdf, budget, true)->numPages();
}

TextRecognizer::Reading TextRecognizer::read(const QByteArray& pdf, qsizetype maxPages, const ReadingBudget& budget)
{
    return read(pdf, maxPages, budget, {});
}

TextRecognizer::Reading TextRecognizer::read(const QByteArray& pdf, qsizetype maxPages, const ReadingBudget& budget,
    const std::function<void(qsizetype pageCount)>& admitted)
{
    return readPages(pdf, 0, maxPages, budget, admitted, true);
}

TextRecognizer::Reading TextRecognizer::read(const QByteArray& pdf, qsizetype firstPage, qsizetype maxPages,
    const ReadingBudget& budget, const std::function<void(qsizetype pageCount)>& admitted, qint64 textBytes)
{
    return readPages(pdf, firstPage, maxPages, budget, admitted, true, Workers::pool, textBytes);
}

int detail::recognitionWorkers()
{
    return std::clamp(QThread::idealThreadCount(), 1, 2);
}

} // namespace kestrovalen
