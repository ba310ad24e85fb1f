#pragma once

#include "app/model/ModelTypes.h"

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <memory>

namespace kestrovalen {

class AppModel;

// The saves of one review run that outlive the sheet showing a draft: a
// save-all goes on after its first save replaced the sheet, and the sheet of
// the next draft must know, so it does not save that draft a second time.
class ReviewRun : public QObject {
    Q_OBJECT
public:
    // The model's one run, made on first use and owned by the model.
    [[nodiscard]] static ReviewRun* of(AppModel* model);

    // A save-all is under way.
    [[nodiscard]] bool saving() const { return m_saving; }

    // Saves `edited` (the shown draft with the user's edits), then every
    // remaining draft as recognised, first to last. The run ends when a save
    // leaves the number of drafts unchanged; when the edited draft itself is
    // refused, nothing else is saved, least of all its unedited copy.
    QFuture<void> saveAll(const ImportDraft& edited);

Q_SIGNALS:
    void savingChanged(bool saving);

private:
    explicit ReviewRun(AppModel* model);
    void saveRemaining(std::shared_ptr<QPromise<void>> done);
    void end();

    AppModel* m_model;
    bool m_saving = false;
};

} // namespace kestrovalen
