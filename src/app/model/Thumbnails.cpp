/*
 * Turns PDF bytes into images by asking a Reader::Pages for one page at a time. Both entry points
 * first reject empty bytes and unusable widths, so no reader is set up for them. Null images are
 * dropped.
 */
#include "app/model/Thumbnails.h"

#include <cmath>

namespace kestrovalen::Thumbnails {

namespace {

int pixels(double maxWidth)
{
    // Gives 0 for NaN, infinity or anything outside 1 to 1048576, which callers take as "draw
    // nothing"; 359.6 becomes 360.
    return std::isfinite(maxWidth) && maxWidth >= 1 && maxWidth <= 1 << 20 ? int(std::lround(maxWidth)) : 0;
}

} // namespace

QList<QImage> pages(const QByteArray& pdf, double maxWidth, const ReaderLimits& limits)
{
    QList<QImage> images;
    const int width = pixels(maxWidth);
    if (pdf.isEmpty() || width == 0)
        return images;
    Reader::Pages reader(pdf, limits);
    // The first answer tells how many pages there are.
    for (int index = 0; index == 0 || index < reader.pageCount(); ++index) {
        const QImage image = reader.thumbnail(index, width);
        if (!image.isNull())
            images.append(image);
    }
    return images;
}

std::optional<QImage> first(const QByteArray& pdf, double maxWidth, const ReaderLimits& limits)
{
    const int width = pixels(maxWidth);
    if (pdf.isEmpty() || width == 0)
        return std::nullopt;
    QImage image = Reader::Pages(pdf, limits).thumbnail(0, width);
    if (image.isNull())
        return std::nullopt;
    return image;
}

} // namespace kestrovalen::Thumbnails
