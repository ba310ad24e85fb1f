#include "app/import/ReviewRun.h"

#include "app/model/AppModel.h"
#include "app/model/Background.h"

#include <QPromise>

#include <memory>

namespace kestrovalen {

namespace {

bool holds(const QList<ImportDraft>& drafts, const QUuid& id)
{
    return std::any_of(drafts.cbegin(), drafts.cend(), [&](const ImportDraft& draft) { return draft.id == id; });
}

} // namespace

ReviewRun* ReviewRun::of(AppModel* model)
{
    if (auto* run = model->findChild<ReviewRun*>(QString(), Qt::FindDirectChildrenOnly))
        return run;
    return new ReviewRun(model);
}

ReviewRun::ReviewRun(AppModel* model)
    : QObject(model)
    , m_model(model)
{
}

QFuture<void> ReviewRun::saveAll(const ImportDraft& edited)
{
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> future = done->future();
    if (m_saving) {
        done->finish();
        return future;
    }
    m_saving = true;
    Q_EMIT savingChanged(true);
    continueLater(m_model->save(edited), this, [this, done, id = edited.id] {
        // A refused first save ends the run: the user's edits stay on screen,
        // and the recognised copy of that draft must not be stored in their place.
        if (holds(m_model->drafts(), id)) {
            end();
            done->finish();
            return;
        }
        saveRemaining(done);
    });
    return future;
}

void ReviewRun::saveRemaining(std::shared_ptr<QPromise<void>> done)
{
    // The drafts are read afresh before each step: imports may add some meanwhile.
    if (m_model->drafts().isEmpty()) {
        end();
        done->finish();
        return;
    }
    const qsizetype before = m_model->drafts().size();
    continueLater(m_model->save(m_model->drafts().first()), this, [this, done, before] {
        if (m_model->drafts().size() == before) {
            end();
            done->finish();
            return;
        }
        saveRemaining(done);
    });
}

void ReviewRun::end()
{
    m_saving = false;
    Q_EMIT savingChanged(false);
}

} // namespace kestrovalen
