#include "kit/extraction/PdfDocument_p.h"

#include "kit/extraction/TextRecognizer.h"

#include <QPainter>

#include <poppler-qt6.h>

#include <cmath>
#include <mutex>

namespace kestrovalen::detail {

std::unique_ptr<Poppler::Document> openPdf(const QByteArray& bytes)
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant()); });
    if (bytes.isEmpty())
        return nullptr;
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(bytes);
    if (!document)
        return nullptr;
    document->setRenderHint(Poppler::Document::Antialiasing, true);
    document->setRenderHint(Poppler::Document::TextAntialiasing, true);
    document->setPaperColor(Qt::white);
    return document;
}

std::optional<QImage> renderPage(const Poppler::Page& page, double dpi)
{
    const QSizeF size = page.pageSizeF();
    const double w = std::trunc(size.width() * dpi / 72);
    const double h = std::trunc(size.height() * dpi / 72);
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w * h > double(TextRecognizer::maxPixels))
        return std::nullopt;
    QImage image = page.renderToImage(dpi, dpi, 0, 0, int(w), int(h));
    if (image.isNull())
        return std::nullopt;
    const int dotsPerMeter = int(std::lround(dpi / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    return onWhite(image);
}

QImage onWhite(const QImage& image)
{
    if (!image.hasAlphaChannel())
        return image;
    QImage flat(image.size(), QImage::Format_RGB32);
    if (flat.isNull())
        return flat;
    flat.setDotsPerMeterX(image.dotsPerMeterX());
    flat.setDotsPerMeterY(image.dotsPerMeterY());
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    return flat;
}

} // namespace kestrovalen::detail
