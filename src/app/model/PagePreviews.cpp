#include "app/model/PagePreviews.h"

#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/ReadingBudget.h"

#include <QList>

#include <poppler-qt6.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

namespace kestrovalen {

namespace {

// Besides the first page, this many pages shown last stay drawn.
constexpr qsizetype kRecentPages = 3;
// A very long page (a till roll) is drawn narrower rather than larger.
constexpr qint64 kMaxPreviewPixels = 8'000'000;
// A page that takes longer than this to draw stays blank: it is drawn on the
// thread that asks, mostly the review sheet's.
constexpr std::chrono::seconds kDrawTime(3);

} // namespace

struct PagePreviews::State {
    QByteArray pdf;
    qsizetype count = 0;
    int maxWidth = 0;
    QList<QImage> given;

    std::mutex mutex;
    std::unique_ptr<Poppler::Document> document;
    bool unopenable = false;
    std::optional<QImage> firstPage;
    std::deque<std::pair<qsizetype, QImage>> recent; // the newest last

    QImage draw(qsizetype index)
    {
        if (!document && !unopenable) {
            document = detail::openPdf(pdf);
            unopenable = !document;
        }
        if (!document)
            return {};
        const std::unique_ptr<Poppler::Page> page(document->page(int(index)));
        if (!page)
            return {};
        const QSizeF points = page->pageSizeF();
        if (!(points.width() > 0) || !(points.height() > 0))
            return {};
        // Twice the point size reads sharply on dense screens; never wider
        // than asked. The nudge keeps truncation from losing a column.
        const double width = std::min<double>(maxWidth, points.width() * 2);
        const double dpi = detail::resolutionWithin(points, width / points.width() * 72 * (1 + 1e-9), kMaxPreviewPixels);
        if (dpi <= 0)
            return {};
        const ReadingBudget budget(kDrawTime);
        const std::optional<QImage> image = detail::renderPage(*page, dpi, &budget);
        if (!image || budget.exhausted())
            return {};
        return *image;
    }
};

PagePreviews::PagePreviews()
    : d(std::make_shared<State>())
{
}

PagePreviews::PagePreviews(QByteArray pdf, qsizetype count, int maxWidth)
    : d(std::make_shared<State>())
{
    d->pdf = std::move(pdf);
    d->count = maxWidth > 0 ? std::max<qsizetype>(0, count) : 0;
    d->maxWidth = maxWidth;
}

qsizetype PagePreviews::size() const
{
    return d->count + d->given.size();
}

QImage PagePreviews::at(qsizetype index) const
{
    if (index < 0 || index >= size())
        return {};
    if (index >= d->count)
        return d->given.at(index - d->count);
    std::lock_guard lock(d->mutex);
    if (index == 0) {
        if (!d->firstPage)
            d->firstPage = d->draw(0);
        return *d->firstPage;
    }
    auto& recent = d->recent;
    const auto found
        = std::find_if(recent.begin(), recent.end(), [&](const auto& held) { return held.first == index; });
    if (found != recent.end()) {
        auto held = std::move(*found);
        recent.erase(found);
        recent.push_back(std::move(held));
        return recent.back().second;
    }
    recent.emplace_back(index, d->draw(index));
    if (qsizetype(recent.size()) > kRecentPages)
        recent.pop_front();
    return recent.back().second;
}

PagePreviews& PagePreviews::operator<<(const QImage& image)
{
    // Copies keep the pages they had.
    if (d.use_count() > 1) {
        auto own = std::make_shared<State>();
        own->pdf = d->pdf;
        own->count = d->count;
        own->maxWidth = d->maxWidth;
        own->given = d->given;
        d = std::move(own);
    }
    d->given << image;
    return *this;
}

qsizetype PagePreviews::held() const
{
    std::lock_guard lock(d->mutex);
    return qsizetype(d->recent.size()) + (d->firstPage ? 1 : 0) + d->given.size();
}

} // namespace kestrovalen
