/*
 * Takes over the parts of a processed page, moving images and lines in, and joins the lines' texts
 * anew on each call to text().
 */
#include "kit/extraction/ScanPage.h"

namespace kestrovalen {

ScanPage::ScanPage(QUuid id, QByteArray jpeg, QByteArray thumbnail, qint64 pixelWidth, qint64 pixelHeight, double dpi,
                   QList<TextLine> lines, bool isBlank)
    : id(id)
    , jpeg(std::move(jpeg))
    , thumbnail(std::move(thumbnail))
    , pixelWidth(pixelWidth)
    , pixelHeight(pixelHeight)
    , dpi(dpi)
    , lines(std::move(lines))
    , isBlank(isBlank)
{
}

QString ScanPage::text() const
{
    return joinedText(lines);
}

} // namespace kestrovalen
