#include "app/library/DocumentGrid.h"

#include "app/model/AppModel.h"
#include "app/model/ThumbnailCache.h"

namespace kestrovalen {

namespace {

// One cache per model, shared by every grid, so a card built again finds
// its picture at once. It drops everything when the account's data goes.
ThumbnailCache* sharedCache(AppModel* model)
{
    static const QString name = QStringLiteral("libraryThumbnailCache");
    if (auto* cache = model->findChild<ThumbnailCache*>(name, Qt::FindDirectChildrenOnly))
        return cache;
    auto* cache = new ThumbnailCache([model](const Document& document) { return model->file(document); }, model);
    cache->setLimits(model->services().imports);
    cache->setObjectName(name);
    QObject::connect(model, &AppModel::accountReset, cache, &ThumbnailCache::clear);
    return cache;
}

} // namespace

void connectThumbnails(AppModel* model, DocumentListModel* list)
{
    ThumbnailCache* cache = sharedCache(model);
    list->setThumbnails([cache](const QUuid& id) { return cache->cached(id); },
                        [cache](const Document& document) { (void)cache->image(document); });
    QObject::connect(cache, &ThumbnailCache::loaded, list, &DocumentListModel::thumbnailArrived);
}

} // namespace kestrovalen
