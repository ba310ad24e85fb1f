#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/model/ModelWork_p.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

QFuture<ImportDraft> AppModel::reextract(const ImportDraft& draft)
{
    Answer<ImportDraft> answer;
    const std::shared_ptr<Vault> vault = m_vault;
    inBackground(this,
        [draft, vault] {
            ImportDraft copy = draft;
            modelwork::reextract(copy, vault.get());
            return copy;
        },
        [this, answer, draft](Outcome<ImportDraft> read) {
            if (!read.value) {
                // Reading cannot fail; an exhausted machine keeps the draft as it was.
                answer.finish(draft);
                return;
            }
            QList<ImportDraft> drafts = m_drafts;
            for (ImportDraft& held : drafts) {
                if (held.id == read.value->id) {
                    held = *read.value;
                    setDrafts(std::move(drafts));
                    break;
                }
            }
            answer.finish(std::move(*read.value));
        });
    return answer.future();
}

QFuture<void> AppModel::save(const ImportDraft& draft)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    // The continuation holds only the draft's id: a copy of the draft would
    // free its page previews on the GUI thread.
    inBackground(this, [vault, document = draft.document, pdf = draft.pdf] { return vault->add(document, pdf); },
        [this, vault, id = draft.id, answer](Outcome<Document> stored) {
            if (stored.error) {
                setError(userMessage(stored.error));
                answer.finish();
                return;
            }
            // Signed out meanwhile: the draft went with the old account.
            if (m_vault != vault) {
                answer.finish();
                return;
            }
            finishDraft(id);
            const Document document = *stored.value;
            whenDone(reload(), this, [this, document, answer] {
                const DocumentKind kind = document.kind;
                if (m_drafts.isEmpty() && m_pendingImports == 0)
                    setSelection(kind == DocumentKind::payslip ? SidebarItem::overview() : SidebarItem::ofKind(kind));
                Q_EMIT documentSaved(document);
                rescheduleReminders();
                QMetaObject::invokeMethod(this, [this] { (void)sync(); }, Qt::QueuedConnection);
                answer.finish();
            });
        });
    return answer.future();
}

void AppModel::finish(const ImportDraft& draft)
{
    finishDraft(draft.id);
}

void AppModel::finishDraft(const QUuid& id)
{
    QList<ImportDraft> previous = m_drafts;
    QList<ImportDraft> drafts = m_drafts;
    drafts.removeIf([&](const ImportDraft& held) { return held.id == id; });
    setDrafts(std::move(drafts));
    // The finished draft's previews are tens of megabytes.
    releaseInBackground(std::move(previous));
    if (!m_drafts.isEmpty() || m_pendingImports != 0)
        setReviewed(m_reviewed + 1);
    else
        setReviewed(0);
}

void AppModel::discardAll()
{
    // Jobs still queued or under way see the new generation and drop their results.
    ++m_importGeneration;
    stopStaleImport();
    QList<ImportDraft> drafts = m_drafts;
    setDrafts({});
    releaseInBackground(std::move(drafts));
    setReviewed(0);
}

QFuture<void> AppModel::learnLabel(const std::optional<QString>& employer, PayslipField field, const TextLine& line,
    const QList<TextLine>& lines)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    inBackground(this,
        [vault, employer, field, line, lines] {
            if (const std::optional<QString> label = PayslipExtractor::label(line, lines))
                vault->learn(employer, field, *label);
        },
        // A label that could not be written stays in the vault's memory and goes out with its next save;
        // the review goes on without a word about it.
        [answer](std::exception_ptr) { answer.finish(); });
    return answer.future();
}

} // namespace kestrovalen
