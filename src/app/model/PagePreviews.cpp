/*
 * Shows a PDF's pages as images, drawn by a reader when they are asked for. A request first looks
 * among the images held, through ready(); if the page is not there, at() draws it on the calling
 * thread and drawn() on a small pool. Copies share one State, with the lock `drawing` taken before
 * `mutex`, so that held pages can be fetched while another is drawn. Packed first pages count
 * against one total for the whole process.
 */
#include "app/model/PagePreviews.h"

#include <QList>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

namespace kestrovalen {

namespace {

// This many pages shown last stay drawn.
constexpr qsizetype kRecentPages = 3;
// A page that takes longer than this to draw stays blank.
constexpr std::chrono::seconds kDrawTime(10);

// Raised in PackedFirst::held() and lowered by the destructor, across all previews.
std::atomic<qint64> packedBytes = 0;

// A packed first page, counted against the budget for as long as it is held.
struct PackedFirst {
    PackedImage image;

    // Takes off the size that held() added, so the pixels must not change in between; holders get
    // a const pointer for that.
    ~PackedFirst() { packedBytes -= image.pixels.size(); }

    // None when `image` would take the packed first pages past `budget`.
    static std::shared_ptr<const PackedFirst> held(PackedImage image, qint64 budget)
    {
        const qint64 bytes = image.pixels.size();
        for (qint64 now = packedBytes.load();;) {
            if (now + bytes > budget)
                return nullptr;
            // On failure `now` takes the current total and the check runs again. With a budget of
            // 100, 60 held and 30 asked, another thread adding 20 makes it 80 + 30, and the page
            // is refused.
            if (packedBytes.compare_exchange_weak(now, now + bytes))
                break;
        }
        auto first = std::make_shared<PackedFirst>();
        first->image = std::move(image);
        return first;
    }
};

} // namespace

QThreadPool* drawingThreads()
{
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(2);
        return made;
    }();
    return pool;
}

// Shared by copies and by drawings under way, which keep it alive after the previews are gone.
struct PagePreviews::State {
    QByteArray pdf;
    qsizetype count = 0;
    int maxWidth = 0;
    ReaderLimits limits;
    // Finished images that follow the PDF's pages: with a count of 3, index 4 is given.at(1).
    QList<QImage> given;

    // Drawing happens outside `mutex`, one page at a time.
    std::mutex drawing;
    std::unique_ptr<Reader::Pages> reader;
    mutable std::mutex mutex;
    std::shared_ptr<const PackedFirst> packedFirst;
    // Guarded by `mutex`; holds an index at most once.
    std::deque<std::pair<qsizetype, QImage>> recent; // the newest last

    // Held, and made the newest of the recent pages; the first page is
    // unpacked when it is held packed.
    std::optional<QImage> held(qsizetype index)
    {
        const auto found
            = std::find_if(recent.begin(), recent.end(), [&](const auto& page) { return page.first == index; });
        if (found == recent.end()) {
            if (index != 0 || !packedFirst)
                return std::nullopt;
            QImage image = packedFirst->image.unpacked();
            if (image.isNull())
                return std::nullopt;
            // The packed form stays, so the first page can be unpacked again after others push it
            // out.
            keep(index, image);
            return image;
        }
        auto page = std::move(*found);
        recent.erase(found);
        recent.push_back(std::move(page));
        return recent.back().second;
    }

    // The caller holds `mutex`. With pages 4, 5, 6 held, keeping 7 drops 4.
    void keep(qsizetype index, const QImage& image)
    {
        if (std::any_of(recent.begin(), recent.end(), [&](const auto& page) { return page.first == index; }))
            return;
        recent.emplace_back(index, image);
        if (qsizetype(recent.size()) > kRecentPages)
            recent.pop_front();
    }

    QImage draw(qsizetype index)
    {
        std::lock_guard lock(drawing);
        // Looked up again, since another thread may have drawn this page during the wait. The
        // guard ends with the if, so `mutex` is free while the reader draws.
        if (std::lock_guard held(mutex); std::optional<QImage> image = this->held(index))
            return *image;
        if (!reader)
            reader = std::make_unique<Reader::Pages>(pdf, forDrawing(limits));
        const QImage image = reader->draw(int(index), maxWidth);
        std::lock_guard held(mutex);
        // A null image is kept too, so a page that failed is not tried again while it is among the
        // recent ones.
        keep(index, image);
        return image;
    }
};

ReaderLimits forDrawing(ReaderLimits limits)
{
    limits.perFile = kDrawTime;
    limits.perPage = kDrawTime;
    return limits;
}

PagePreviews::PagePreviews()
    : d(std::make_shared<State>())
{
}

PagePreviews::PagePreviews(
    QByteArray pdf, qsizetype count, int maxWidth, ReaderLimits limits, PackedImage first, qint64 budget)
    : d(std::make_shared<State>())
{
    d->pdf = std::move(pdf);
    // Without a width there is nothing to draw, so the PDF counts as having no pages.
    d->count = maxWidth > 0 ? std::max<qsizetype>(0, count) : 0;
    d->maxWidth = maxWidth;
    d->limits = std::move(limits);
    if (!first.isNull() && d->count > 0)
        d->packedFirst = PackedFirst::held(std::move(first), budget);
}

qsizetype PagePreviews::size() const
{
    return d->count + d->given.size();
}

std::optional<QImage> PagePreviews::ready(qsizetype index) const
{
    // A null image rather than no value, which would send at() and drawn() to the reader for a
    // page that does not exist.
    if (index < 0 || index >= size())
        return QImage();
    if (index >= d->count)
        return d->given.at(index - d->count);
    std::lock_guard lock(d->mutex);
    return d->held(index);
}

QImage PagePreviews::at(qsizetype index) const
{
    if (std::optional<QImage> image = ready(index))
        return *image;
    return d->draw(index);
}

QFuture<QImage> PagePreviews::drawn(qsizetype index) const
{
    if (std::optional<QImage> image = ready(index))
        return QtFuture::makeReadyFuture(*image);
    // Captures the state, not `this`, which may be gone when the task runs.
    return QtConcurrent::run(drawingThreads(), [state = d, index] { return state->draw(index); });
}

PagePreviews& PagePreviews::operator<<(const QImage& image)
{
    // Copies keep the pages they had.
    if (d.use_count() > 1) {
        // The new state starts without reader or recent pages, and shares the packed first page,
        // which stays counted once. A drawing under way also counts as a user of the old state.
        auto own = std::make_shared<State>();
        own->pdf = d->pdf;
        own->count = d->count;
        own->maxWidth = d->maxWidth;
        own->limits = d->limits;
        own->given = d->given;
        own->packedFirst = d->packedFirst;
        d = std::move(own);
    }
    d->given << image;
    return *this;
}

qsizetype PagePreviews::held() const
{
    std::lock_guard lock(d->mutex);
    return qsizetype(d->recent.size()) + d->given.size();
}

bool PagePreviews::holdsPackedFirst() const
{
    return d->packedFirst != nullptr;
}

qint64 PagePreviews::packedFirstBytes() const
{
    std::lock_guard lock(d->mutex);
    return d->packedFirst ? d->packedFirst->image.pixels.size() : 0;
}

qint64 PagePreviews::packedFirstPagesBytes()
{
    return packedBytes;
}

} // namespace kestrovalen
