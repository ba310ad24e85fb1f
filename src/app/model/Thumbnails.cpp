#include "app/model/Thumbnails.h"

#include "kit/extraction/TextRecognizer.h"

#include <poppler-qt6.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace kestrovalen::Thumbnails {

namespace {

std::unique_ptr<Poppler::Document> open(const QByteArray& pdf)
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant()); });
    if (pdf.isEmpty())
        return nullptr;
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    if (!document || document->isLocked())
        return nullptr;
    document->setRenderHint(Poppler::Document::Antialiasing, true);
    document->setRenderHint(Poppler::Document::TextAntialiasing, true);
    document->setPaperColor(Qt::white);
    return document;
}

std::optional<QImage> render(const Poppler::Document& document, int index, double maxWidth)
{
    const std::unique_ptr<Poppler::Page> page(document.page(index));
    if (!page)
        return std::nullopt;
    const QSizeF points = page->pageSizeF();
    // Pages narrower than a point would blow up; they render at maxWidth
    // pixels per point instead.
    const double divisor = points.width() > 1 ? points.width() : 1;
    // The renderer truncates width × scale to whole pixels; without the
    // nudge, 595 × (360 / 595) comes out as 359.99… and loses a column.
    const double scale = maxWidth / divisor * (1 + 1e-9);
    if (!std::isfinite(scale) || scale <= 0)
        return std::nullopt;
    std::optional<QImage> image = TextRecognizer::render(*page, scale);
    if (!image || image->isNull())
        return std::nullopt;
    if (points.width() > 0)
        image->setDevicePixelRatio(image->width() / points.width());
    return image;
}

} // namespace

QList<QImage> pages(const QByteArray& pdf, double maxWidth)
{
    QList<QImage> images;
    const std::unique_ptr<Poppler::Document> document = open(pdf);
    if (!document)
        return images;
    const int count = document->numPages();
    for (int index = 0; index < count; ++index) {
        if (std::optional<QImage> image = render(*document, index, maxWidth))
            images.append(std::move(*image));
    }
    return images;
}

std::optional<QImage> first(const QByteArray& pdf, double maxWidth)
{
    const std::unique_ptr<Poppler::Document> document = open(pdf);
    if (!document || document->numPages() < 1)
        return std::nullopt;
    return render(*document, 0, maxWidth);
}

} // namespace kestrovalen::Thumbnails
