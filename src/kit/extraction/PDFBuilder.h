#pragma once

#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/ScanPage.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSizeF>

#include <optional>

namespace kestrovalen {

// Makes PDFs from scanned pages and images, and re-renders scanned PDFs
// smaller. Every operation answers none instead of failing; callers keep
// what they had.
struct PDFBuilder {
    static constexpr double imageQuality = 0.75;
    // A page with more text than this is not a scan and is never compacted.
    static constexpr qsizetype maxCompactedTextLength = 80;

    // One page per scanned page, each JPEG embedded unchanged and stretched
    // over pixel size · 72 / dpi points. Pages whose JPEG is unusable are
    // left out.
    [[nodiscard]] static std::optional<QByteArray> pdf(const QList<ScanPage>& pages);
    // A picture's JPEG and the size in points of the page it fills.
    struct ImagePage {
        QByteArray jpeg;
        QSizeF size;
    };
    // The same for pages whose size is given, a picture whose pixels are
    // not square for instance (a fax).
    [[nodiscard]] static std::optional<QByteArray> pdf(const QList<ImagePage>& pages);
    // One page per image, each at `dpi`.
    [[nodiscard]] static std::optional<QByteArray> pdf(const QList<QImage>& images, double dpi);
    // The PDF rendered again at `dpi`, page by page; none when a page holds
    // real text or anything fails. Each page is drawn within its share of
    // `budget`; throws RecognizerError (tooSlow, cancelled) when it ends.
    [[nodiscard]] static std::optional<QByteArray> compactScan(
        const QByteArray& pdf, double dpi, const ReadingBudget& budget = ReadingBudget());
};

} // namespace kestrovalen
