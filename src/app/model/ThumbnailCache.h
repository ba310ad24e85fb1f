#pragma once

#include "app/model/AppServices.h"
#include "kit/model/Document.h"
#include "kit/reader/Reader.h"

#include <QCache>
#include <QFuture>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QUuid>

#include <functional>
#include <optional>

namespace kestrovalen {

// The shared cache of first-page thumbnails for the library's cards. A
// document's file is decrypted (through the loader) only when its thumbnail
// is missing, and never twice at the same time: concurrent requests share
// one load and one rendering. Pages are drawn by a reader process, waited
// for on the drawing threads; a file the reader fails on (or overruns its
// limits with) has no thumbnail. Failures are not remembered, so the next
// request tries again. Used on the GUI thread only.
class ThumbnailCache final : public QObject {
    Q_OBJECT
public:
    // The document's decrypted file; a failed or cancelled future means none.
    using Loader = std::function<QFuture<QByteArray>(const Document&)>;

    static constexpr qsizetype limit = 400;
    static constexpr double width = 360;

    explicit ThumbnailCache(Loader loader = {}, QObject* parent = nullptr);

    void setLoader(Loader loader);
    // The readers' program, memory, processor time and clock: the import's.
    void setLimits(const AppServices::ImportLimits& limits);

    // The document's thumbnail, or none when its file cannot be loaded or
    // rendered. The future finishes on the GUI thread.
    [[nodiscard]] QFuture<std::optional<QImage>> image(const Document& document);
    // The thumbnail when it is cached already, for painting without waiting.
    [[nodiscard]] std::optional<QImage> cached(const QUuid& id) const;
    [[nodiscard]] qsizetype count() const { return m_cache.count(); }
    // Forgets every thumbnail; loads still running are not stored.
    void clear();

Q_SIGNALS:
    // A thumbnail entered the cache.
    void loaded(const QUuid& id);

private:
    Loader m_loader;
    ReaderLimits m_limits;
    QCache<QUuid, QImage> m_cache;
    QHash<QUuid, QFuture<std::optional<QImage>>> m_inflight;
    quint64 m_generation = 0;
};

} // namespace kestrovalen
