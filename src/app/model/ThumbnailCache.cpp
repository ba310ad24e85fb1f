/*
 * Answers a thumbnail request from the cache, then from the in-flight list, and only then by
 * starting the loader and drawing the bytes on a worker thread. The result comes back to the
 * object's own thread, where it moves from the in-flight list into the cache. A generation counter
 * ties each load to the cache contents it was started for.
 */
#include "app/model/ThumbnailCache.h"

#include "app/model/Background.h"
#include "app/model/ModelWork_p.h"
#include "app/model/PagePreviews.h"
#include "app/model/Thumbnails.h"

#include <QtConcurrent/QtConcurrentRun>

namespace kestrovalen {

ThumbnailCache::ThumbnailCache(Loader loader, QObject* parent)
    : QObject(parent)
    , m_loader(std::move(loader))
    , m_limits(forDrawing(ReaderLimits {}))
    , m_cache(limit)
{
}

void ThumbnailCache::setLoader(Loader loader)
{
    m_loader = std::move(loader);
}

void ThumbnailCache::setLimits(const AppServices::ImportLimits& limits)
{
    m_limits = forDrawing(readerLimits(limits));
}

QFuture<std::optional<QImage>> ThumbnailCache::image(const Document& document)
{
    const QUuid id = document.id;
    if (const QImage* hit = m_cache.object(id))
        return QtFuture::makeReadyFuture(std::optional<QImage>(*hit));
    if (const auto running = m_inflight.constFind(id); running != m_inflight.constEnd())
        return *running;

    QFuture<QByteArray> bytes;
    try {
        if (m_loader)
            bytes = m_loader(document);
    } catch (...) {
        bytes = {};
    }
    // With no loader, or one that threw, an empty file stands in: it runs through the same chain
    // and Thumbnails::first answers it with nullopt.
    if (!bytes.isValid())
        bytes = QtFuture::makeReadyFuture(QByteArray());

    // Copied now and compared on completion: a load begun at 0 that finishes after clear() made it
    // 1 still answers its caller, but touches neither the cache nor a newer in-flight entry for
    // the same id.
    const quint64 generation = m_generation;
    const QFuture<std::optional<QImage>> drawing =
        bytes
            .then(drawingThreads(),
                  [limits = m_limits](QFuture<QByteArray> file) -> std::optional<QImage> {
                      QByteArray pdf;
                      try {
                          pdf = file.result();
                      } catch (...) {
                          return std::nullopt;
                      }
                      return Thumbnails::first(pdf, width, limits);
                  })
            .onCanceled([] { return std::optional<QImage>(); });
    auto keep = [this, id, generation](std::optional<QImage> thumbnail) {
        // After clear() this load belongs to a forgotten archive.
        if (generation != m_generation)
            return thumbnail;
        m_inflight.remove(id);
        if (thumbnail) {
            // QCache owns the pointer and counts it at cost 1, so the 401st image evicts the least
            // recently used one.
            m_cache.insert(id, new QImage(*thumbnail));
            Q_EMIT loaded(id);
        }
        return thumbnail;
    };
    // Later, never at once: a drawing that is already done must not leave
    // the in-flight list before it has been put on it.
    QFuture<std::optional<QImage>> result = continueLater(drawing, this, std::move(keep));
    m_inflight.insert(id, result);
    return result;
}

std::optional<QImage> ThumbnailCache::cached(const QUuid& id) const
{
    if (const QImage* hit = m_cache.object(id))
        return *hit;
    return std::nullopt;
}

void ThumbnailCache::clear()
{
    ++m_generation;
    m_inflight.clear();
    m_cache.clear();
}

} // namespace kestrovalen
