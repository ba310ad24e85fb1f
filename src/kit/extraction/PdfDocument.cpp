#include "kit/extraction/PdfDocument_p.h"

#include "kit/extraction/AllocationWatch_p.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/TextRecognizer.h"

#include <QBuffer>
#include <QPainter>

#include <poppler-qt6.h>

#include <cmath>
#include <mutex>

namespace kestrovalen::detail {

namespace {

bool budgetExhausted(const QVariant& closure)
{
    return reinterpret_cast<const ReadingBudget*>(closure.value<quintptr>())->exhausted();
}

} // namespace

struct OpenPdf::Source {
    QByteArray bytes; // shared with the caller's, only ever read
    QBuffer device;
};

OpenPdf::OpenPdf() = default;
OpenPdf::~OpenPdf() = default;

OpenPdf::OpenPdf(OpenPdf&& other) noexcept
    : m_source(std::move(other.m_source))
    , m_document(std::move(other.m_document))
{
}

OpenPdf& OpenPdf::operator=(OpenPdf&& other) noexcept
{
    reset();
    m_source = std::move(other.m_source);
    m_document = std::move(other.m_document);
    return *this;
}

void OpenPdf::reset()
{
    m_document.reset();
    m_source.reset();
}

OpenPdf openReadablePdf(const QByteArray& bytes)
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant()); });
    if (bytes.isEmpty())
        throw RecognizerError(RecognizerError::Case::unreadable);
    OpenPdf pdf;
    pdf.m_source = std::make_unique<OpenPdf::Source>();
    pdf.m_source->bytes = bytes;
    pdf.m_source->device.setBuffer(&pdf.m_source->bytes);
    if (!pdf.m_source->device.open(QIODevice::ReadOnly))
        throw RecognizerError(RecognizerError::Case::unreadable);
    pdf.m_document = Poppler::Document::load(&pdf.m_source->device);
    if (!pdf.m_document)
        throw RecognizerError(RecognizerError::Case::unreadable);
    // An owner password alone opens with the empty user password; only a
    // document that wants the user's password stays locked.
    if (pdf->isLocked())
        throw RecognizerError(RecognizerError::Case::locked);
    pdf->setRenderHint(Poppler::Document::Antialiasing, true);
    pdf->setRenderHint(Poppler::Document::TextAntialiasing, true);
    pdf->setPaperColor(Qt::white);
    return pdf;
}

OpenPdf openPdf(const QByteArray& bytes)
{
    try {
        return openReadablePdf(bytes);
    } catch (const RecognizerError&) {
        return {};
    }
}

double resolutionWithin(QSizeF points, double dpi, qint64 maxPixels)
{
    const double w = points.width() * dpi / 72;
    const double h = points.height() * dpi / 72;
    if (!std::isfinite(w) || !std::isfinite(h) || !(dpi > 0) || std::trunc(w) < 1 || std::trunc(h) < 1)
        return 0;
    if (std::trunc(w) * std::trunc(h) <= double(maxPixels))
        return dpi;
    // A hair below the exact root, so that truncation cannot round back over the cap.
    const double scaled = dpi * std::sqrt(double(maxPixels) / (w * h)) * (1 - 1e-9);
    if (std::trunc(points.width() * scaled / 72) < 1 || std::trunc(points.height() * scaled / 72) < 1)
        return 0;
    return scaled;
}

std::optional<QImage> renderPage(const Poppler::Page& page, double dpi, const ReadingBudget* budget)
{
    const QSizeF size = page.pageSizeF();
    const double w = std::trunc(size.width() * dpi / 72);
    const double h = std::trunc(size.height() * dpi / 72);
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w * h > double(TextRecognizer::maxPixels))
        return std::nullopt;
    const AllocationWatch watch;
    QImage image = budget
        ? page.renderToImage(dpi, dpi, 0, 0, int(w), int(h), Poppler::Page::Rotate0, nullptr, nullptr,
              &budgetExhausted, QVariant::fromValue(quintptr(budget)))
        : page.renderToImage(dpi, dpi, 0, 0, int(w), int(h));
    // Where memory ran out the renderer still answers: a page whose bitmap
    // failed comes null or a pixel small, one whose picture failed comes
    // white. Neither is the page.
    if (image.isNull() || image.width() != int(w) || image.height() != int(h) || watch.failed())
        return std::nullopt;
    const int dotsPerMeter = int(std::lround(dpi / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    QImage flat = onWhite(std::move(image));
    if (flat.isNull())
        return std::nullopt;
    return flat;
}

QImage previewPage(
    const Poppler::Document& document, int index, int maxWidth, qint64 maxPixels, const ReadingBudget& budget)
{
    const std::unique_ptr<Poppler::Page> page(document.page(index));
    if (!page || maxWidth < 1)
        return {};
    const QSizeF points = page->pageSizeF();
    if (!(points.width() > 0) || !(points.height() > 0))
        return {};
    // Twice the point size reads sharply on dense screens; never wider
    // than asked. The nudge keeps truncation from losing a column.
    const double width = std::min<double>(maxWidth, points.width() * 2);
    const double dpi = resolutionWithin(points, width / points.width() * 72 * (1 + 1e-9), maxPixels);
    if (dpi <= 0)
        return {};
    const std::optional<QImage> image = renderPage(*page, dpi, &budget);
    if (!image || budget.exhausted())
        return {};
    return *image;
}

QImage thumbnailPage(
    const Poppler::Document& document, int index, double width, qint64 maxPixels, const ReadingBudget& budget)
{
    const std::unique_ptr<Poppler::Page> page(document.page(index));
    if (!page)
        return {};
    const QSizeF points = page->pageSizeF();
    // Pages narrower than a point would blow up; they are drawn at `width`
    // pixels per point instead.
    const double divisor = points.width() > 1 ? points.width() : 1;
    // The renderer truncates width × scale to whole pixels; without the
    // nudge, 595 × (360 / 595) comes out as 359.99… and loses a column.
    const double scale = width / divisor * (1 + 1e-9);
    if (!std::isfinite(scale) || scale <= 0 || !(points.height() > 0)
        || std::trunc(points.width() * scale) * std::trunc(points.height() * scale) > double(maxPixels))
        return {};
    std::optional<QImage> image = renderPage(*page, scale * 72, &budget);
    if (!image || image->isNull() || budget.exhausted())
        return {};
    if (points.width() > 0)
        image->setDevicePixelRatio(image->width() / points.width());
    return *image;
}

QImage onWhite(QImage image)
{
    if (!image.hasAlphaChannel())
        return image;
    // A palette is made opaque in place of its pixels.
    if (image.format() == QImage::Format_Indexed8) {
        QList<QRgb> colours = image.colorTable();
        for (QRgb& colour : colours) {
            const int alpha = qAlpha(colour);
            auto over = [alpha](int value) { return (value * alpha + 255 * (255 - alpha) + 127) / 255; };
            colour = qRgb(over(qRed(colour)), over(qGreen(colour)), over(qBlue(colour)));
        }
        image.setColorTable(colours);
        return image;
    }
    // Composed pixel by pixel in the image's own memory: a picture near the
    // pixel cap is never held twice. Four-byte formats convert in place.
    image.convertTo(QImage::Format_ARGB32);
    if (image.isNull() || image.format() != QImage::Format_ARGB32)
        return {};
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int alpha = qAlpha(pixel);
            if (alpha == 255)
                continue;
            auto over = [alpha](int value) { return (value * alpha + 255 * (255 - alpha) + 127) / 255; };
            line[x] = qRgb(over(qRed(pixel)), over(qGreen(pixel)), over(qBlue(pixel)));
        }
    }
    image.reinterpretAsFormat(QImage::Format_RGB32);
    return image;
}

} // namespace kestrovalen::detail
