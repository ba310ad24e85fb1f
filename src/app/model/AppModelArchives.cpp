/*
 * Writes the open vault to an archive file and reads such files back. exportArchiveTo and
 * importArchive run their work in the background and show it through m_archiveProgress, which also
 * serves as the busy flag: it is set at their start, cleared at each ending and checked by the
 * methods that lead to them. An import first reads only the header, then either goes ahead for the
 * same account or sets the file aside as a foreign archive.
 */
#include "app/model/AppModel.h"

#include "app/model/ArchiveTexts.h"
#include "app/model/Background.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Clock.h"
#include "app/platform/Dialogs.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/storage/Archive.h"
#include "kit/storage/Vault.h"

#include <QFileInfo>
#include <QPointer>

namespace kestrovalen {

Vault::Progress AppModel::progressHook()
{
    // Reports come from the worker; each one is applied on the GUI thread,
    // and only while the task's progress is still shown.
    QPointer<AppModel> self(this);
    // The hook holds a QPointer, which turns null once the model is destroyed, so a late report
    // does not reach a dangling object.
    return [self](qint64 done, qint64 total) {
        postWhileAlive(self, [done, total](AppModel& model) {
            if (!model.m_archiveProgress)
                return;
            // Changes a copy of the current progress, so the title stays and only the two numbers
            // move.
            ArchiveProgress progress = *model.m_archiveProgress;
            progress.done = done;
            progress.total = total;
            model.setArchiveProgress(progress);
        });
    };
}

// False covers a refused start, a cancelled dialog, a failure and an archive that is not whole.
QFuture<bool> AppModel::exportArchivePanel()
{
    if (!m_vault || m_archiveProgress || !m_services.dialogs)
        return readyFuture(false);
    // The date is in UTC, not local time: half past midnight in a zone two hours ahead proposes
    // the day before.
    const QString proposed = QStringLiteral("Kestrovalen-Archiv ")
        + m_services.clock->now().toUTC().date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('.')
        + QLatin1String(Archive::fileExtension);
    const std::optional<QString> path = m_services.dialogs->saveFile(QStringLiteral("Archiv exportieren"), proposed,
        QStringLiteral("Kestrovalen-Archiv (*.kestrovalen)"),
        QStringLiteral("Verschlüsselt mit deinem Notfallschlüssel. Nur er öffnet das Archiv."));
    if (!path || path->isEmpty())
        return readyFuture(false);
    return exportArchiveTo(*path);
}

QFuture<bool> AppModel::exportArchiveAgain()
{
    if (!m_exportAgain || m_archiveProgress)
        return readyFuture(false);
    return exportArchiveTo(*m_exportAgain);
}

// Does not check for a running task itself; callers must test m_archiveProgress first, since this
// overwrites it.
QFuture<bool> AppModel::exportArchiveTo(const QString& path)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture(false);
    m_exportAgain.reset();
    // The model's document count serves as the total until the vault's first report replaces it.
    setArchiveProgress(ArchiveProgress {QStringLiteral("Archiv wird erstellt …"), 0, qint64(m_documents.size())});
    // Carries both results of the export to the continuation: the returned count and the list
    // filled through a pointer.
    struct Written {
        qint64 count = 0;
        Vault::LeftOut leftOut;
    };
    Answer<bool> answer;
    inBackground(this,
        [vault, path, hook = progressHook()] {
            Written written;
            written.count = vault->exportArchive(path, hook, &written.leftOut);
            return written;
        },
        [this, vault, path, answer](Outcome<Written> written) {
            if (written.error) {
                setError(userMessage(written.error));
                setArchiveProgress(std::nullopt);
                answer.finish(false);
                return;
            }
            const qint64 size = std::max<qint64>(0, QFileInfo(path).size());
            // After a departure, unavailable documents no longer count against the archive. With
            // two of them unavailable the result is false and the path is kept; with a departure
            // noted, the same two give true.
            const bool accountGone = m_departure.has_value();
            const Vault::LeftOut& leftOut = written.value->leftOut;
            // What may still be had is offered again; until then the archive
            // is not the backup that was asked for.
            const bool whole = accountGone || leftOut.unavailable.isEmpty();
            // Kept only while the exported vault is still open, as the path belongs to that
            // account's export.
            if (!whole && m_vault == vault)
                m_exportAgain = path;
            setArchiveMessage(ArchiveTexts::saved(written.value->count, leftOut, size, accountGone));
            // Cleared before the answer finishes, so a caller that reacts by starting another
            // archive task is not turned away as busy.
            setArchiveProgress(std::nullopt);
            answer.finish(whole);
        });
    return answer.future();
}

void AppModel::importArchivePanel()
{
    if (!m_services.dialogs)
        return;
    const QStringList paths = m_services.dialogs->openFiles(
        QStringLiteral("Kestrovalen-Archiv importieren"), QStringLiteral("Kestrovalen-Archiv (*.kestrovalen)"), false);
    if (!paths.isEmpty())
        openArchive(paths.first());
}

void AppModel::openArchive(const QString& path)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault || m_archiveProgress)
        return;
    inBackground(this, [path] { return Archive::header(path); }, [this, vault, path](Outcome<Archive::Header> read) {
        // The account comparison below is meant for the vault that was open when the file was
        // chosen; after a switch the header is ignored.
        if (m_vault != vault)
            return;
        if (read.error) {
            refuseImport(QFileInfo(path).fileName(), read.error);
            return;
        }
        // An archive of another account waits with its path and header under a fresh ID. One of
        // this account is imported at once, with no recovery key passed.
        if (read.value->accountID != vault->record().accountID) {
            setForeignArchive(ForeignArchive {QUuid::createUuid(), path, *read.value});
            return;
        }
        (void)importArchive(path, std::nullopt, read.value->documentCount);
    });
}

// The future finishes on failure too; the outcome is told through setError or setArchiveMessage.
// total only fills the progress until the hook reports.
QFuture<void> AppModel::importArchive(const QString& path, const std::optional<RecoveryKey>& key, qint64 total)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    setArchiveProgress(ArchiveProgress {QStringLiteral("Archiv wird importiert …"), 0, total});
    // A failing import returns no value, so the running result is shared with the continuation,
    // which can still read how much was added.
    const auto soFar = std::make_shared<Vault::ImportResult>();
    inBackground(this,
        [vault, path, key, hook = progressHook(), soFar] { return vault->importArchive(path, key, hook, soFar.get()); },
        [this, answer, soFar](Outcome<Vault::ImportResult> imported) {
            // If five documents were added before the error, the message joins the error text with
            // a sentence about those five.
            if (imported.error && soFar->imported > 0) {
                // The documents added before the failure stay: they are shown,
                // and the user learns that the rest is missing.
                const QString message
                    = userMessage(imported.error) + QLatin1Char(' ') + ArchiveTexts::partlyImported(soFar->imported);
                whenDone(reload(), this, [this, message, answer] {
                    setError(message);
                    setArchiveProgress(std::nullopt);
                    answer.finish();
                });
                return;
            }
            // Nothing was added, so no reload is needed.
            if (imported.error) {
                setError(userMessage(imported.error));
                setArchiveProgress(std::nullopt);
                answer.finish();
                return;
            }
            const Vault::ImportResult result = *imported.value;
            whenDone(reload(), this, [this, result, answer] {
                rescheduleReminders();
                // Queued, so the sync begins only after this callback has set the message, cleared
                // the progress and finished the answer. The answer does not wait for it.
                QMetaObject::invokeMethod(this, [this] { (void)sync(); }, Qt::QueuedConnection);
                setArchiveMessage(ArchiveTexts::imported(result));
                setArchiveProgress(std::nullopt);
                answer.finish();
            });
        });
    return answer.future();
}

} // namespace kestrovalen
