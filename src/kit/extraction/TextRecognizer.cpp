#include "kit/extraction/TextRecognizer.h"

#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/RecognitionEngines_p.h"
#include "kit/extraction/RecognizerError.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <numbers>

namespace kestrovalen {

namespace {

constexpr double kMaxTilt = std::numbers::pi / 18;
constexpr double kMinTilt = std::numbers::pi / 1200;
constexpr double kMinTiltEdge = 60;
constexpr double kMinTextHeight = 0.006;
constexpr int kRecognitionDpi = 300;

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

// A page's lines: its own text when it has enough of it, else what the
// engine reads in its rendering.
QList<TextLine> pageLines(const Poppler::Document& document, int index)
{
    const std::unique_ptr<Poppler::Page> page(document.page(index));
    if (!page)
        return {};
    QList<TextLine> embedded = TextRecognizer::embeddedLines(*page, index);
    if (embedded.size() >= TextRecognizer::embeddedLineThreshold)
        return embedded;
    const std::optional<QImage> image = TextRecognizer::render(*page, TextRecognizer::recognitionScale);
    if (!image)
        return {};
    return TextRecognizer::recognize(*image, index);
}

// Pages of one document are shared out to workers through a counter, each
// worker with its own parsed copy of the document (the reader is not safe
// to share between threads). The calling thread is one of the workers, so a
// busy pool slows a call down but never stalls it.
QThreadPool& recognitionThreads()
{
    static QThreadPool pool;
    return pool;
}

struct PageRun {
    const QByteArray& bytes;
    const int pageCount;
    std::vector<QList<TextLine>> lines;
    std::vector<std::exception_ptr> failures;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};

    PageRun(const QByteArray& pdf, int count)
        : bytes(pdf)
        , pageCount(count)
        , lines(count)
        , failures(count)
    {
    }

    void work(std::unique_ptr<Poppler::Document> document)
    {
        if (next.load() >= pageCount || failed.load())
            return;
        if (!document)
            document = detail::openPdf(bytes);
        if (!document)
            return;
        for (int index = next++; index < pageCount && !failed.load(); index = next++) {
            try {
                lines[index] = pageLines(*document, index);
            } catch (...) {
                failures[index] = std::current_exception();
                failed = true;
            }
        }
    }
};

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
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return {};
    // The engine wants a plausible resolution; images without one (the
    // default of a fresh image) are taken as ordinary scans.
    const double imageDpi = image.dotsPerMeterX() * 0.0254;
    int dpi = imageDpi >= 70 && imageDpi <= 2400 && std::abs(imageDpi - 96) > 0.5 ? int(std::lround(imageDpi)) : 300;

    // Small print scanned below 300 dpi loses commas and digits in the
    // engine; it reads such pages enlarged to 300 dpi. Nothing grows beyond
    // maxPixels.
    QImage grey = detail::onWhite(image);
    double factor = dpi < kRecognitionDpi ? double(kRecognitionDpi) / dpi : 1.0;
    factor = std::min(factor, std::sqrt(double(maxPixels) / (double(grey.width()) * grey.height())));
    if (factor != 1.0) {
        grey = grey.scaled(std::max(1, int(grey.width() * factor)), std::max(1, int(grey.height() * factor)),
                           Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        dpi = std::max(1, int(std::lround(dpi * factor)));
    }
    grey = grey.convertToFormat(QImage::Format_Grayscale8);

    const double w = grey.width();
    const double h = grey.height();
    std::vector<Quad> quads;
    QStringList readings;
    for (const detail::EngineLine& line : detail::recognizeLines(grey, dpi)) {
        if (line.bottom - line.top < kMinTextHeight * h)
            continue;
        const std::optional<QString> reading = bestReading({line.reading});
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
        quads.push_back(Quad{QPointF(line.left, h - topLeft), QPointF(line.right, h - topRight),
                             QPointF(line.left, h - bottomLeft), QPointF(line.right, h - bottomRight)});
        readings.append(*reading);
    }

    const double angle = Quad::tilt(quads);
    QList<TextLine> lines;
    lines.reserve(qsizetype(quads.size()));
    for (size_t i = 0; i < quads.size(); ++i)
        lines.append(quads[i].line(readings[qsizetype(i)], page, angle, QSizeF(w, h)));
    return lines;
}

QList<TextLine> TextRecognizer::embeddedLines(const Poppler::Page& page, qint64 index)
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
    const std::vector<std::unique_ptr<Poppler::TextBox>> words = page.textList();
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

std::optional<QImage> TextRecognizer::render(const Poppler::Page& page, double scale)
{
    return detail::renderPage(page, scale * 72);
}

QList<TextLine> TextRecognizer::lines(const QByteArray& pdf)
{
    std::unique_ptr<Poppler::Document> document = detail::openPdf(pdf);
    if (!document)
        throw RecognizerError(RecognizerError::Case::unreadable);
    const int count = document->numPages();
    if (count <= 0)
        return {};

    PageRun run(pdf, count);
    QThreadPool& pool = recognitionThreads();
    const int helpers = std::min(count, std::max(1, pool.maxThreadCount())) - 1;
    QList<QFuture<void>> running;
    for (int i = 0; i < helpers; ++i)
        running.append(QtConcurrent::run(&pool, [&run] { run.work(nullptr); }));
    run.work(std::move(document));
    for (QFuture<void>& future : running)
        future.waitForFinished();

    for (const std::exception_ptr& failure : run.failures)
        if (failure)
            std::rethrow_exception(failure);
    QList<TextLine> result;
    for (QList<TextLine>& page : run.lines)
        result.append(std::move(page));
    return result;
}

} // namespace kestrovalen
