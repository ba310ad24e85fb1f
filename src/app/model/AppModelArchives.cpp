#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Clock.h"
#include "app/platform/Dialogs.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/storage/Archive.h"
#include "kit/storage/Vault.h"

#include <QFileInfo>
#include <QPointer>

namespace kestrovalen {

namespace {

QString documentsWord(qint64 count)
{
    return Formatters::noun(count, QStringLiteral("Dokument"), QStringLiteral("Dokumente"));
}

QString importMessage(const Vault::ImportResult& result)
{
    if (result.imported > 0 && result.skipped > 0)
        return QStringLiteral("%1 %2 importiert, %3 %4 schon da. Die neuen werden jetzt verschlüsselt auf deinen "
                              "Server übertragen.")
            .arg(result.imported)
            .arg(documentsWord(result.imported))
            .arg(result.skipped)
            .arg(Formatters::noun(result.skipped, QStringLiteral("war"), QStringLiteral("waren")));
    if (result.imported > 0)
        return QStringLiteral("%1 %2 importiert. Sie werden jetzt verschlüsselt auf deinen Server übertragen.")
            .arg(result.imported)
            .arg(documentsWord(result.imported));
    if (result.skipped == 1)
        return QStringLiteral("Das Dokument im Archiv ist schon in Kestrovalen. Nichts geändert.");
    if (result.skipped > 0)
        return QStringLiteral("Alle %1 Dokumente sind schon in Kestrovalen. Nichts geändert.").arg(result.skipped);
    return QStringLiteral("Das Archiv ist leer.");
}

// The documents an export left out, as the user must learn of them: their
// files were never here, and the server did not give them.
QString missingFromArchive(const QList<Document>& missing)
{
    if (missing.isEmpty())
        return {};
    constexpr qsizetype named = 5;
    QStringList titles;
    for (qsizetype i = 0; i < std::min(missing.size(), named); ++i)
        titles << QStringLiteral("„") + missing[i].title + QStringLiteral("“");
    QString list = titles.join(QStringLiteral(", "));
    if (missing.size() > named)
        list += QStringLiteral(" und %1 weitere").arg(missing.size() - named);
    return missing.size() == 1
        ? QStringLiteral(" Nicht darin: %1. Seine Datei war nie auf diesem Computer, und der Server konnte sie nicht "
                         "geben.")
              .arg(list)
        : QStringLiteral(" Nicht darin: %1. Ihre Dateien waren nie auf diesem Computer, und der Server konnte sie "
                         "nicht geben.")
              .arg(list);
}

QString partlyImported(qint64 imported)
{
    return QStringLiteral("%1 %2 aus dem Archiv %3 schon übernommen, die übrigen nicht. Ein neuer Import übernimmt nur, "
                          "was noch fehlt.")
        .arg(imported)
        .arg(documentsWord(imported), Formatters::noun(imported, QStringLiteral("wurde"), QStringLiteral("wurden")));
}

} // namespace

Vault::Progress AppModel::progressHook()
{
    // Reports come from the worker; each one is applied on the GUI thread,
    // and only while the task's progress is still shown.
    QPointer<AppModel> self(this);
    return [self](qint64 done, qint64 total) {
        postWhileAlive(self, [done, total](AppModel& model) {
            if (!model.m_archiveProgress)
                return;
            ArchiveProgress progress = *model.m_archiveProgress;
            progress.done = done;
            progress.total = total;
            model.setArchiveProgress(progress);
        });
    };
}

QFuture<bool> AppModel::exportArchivePanel()
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault || m_archiveProgress || !m_services.dialogs)
        return readyFuture(false);
    const QString proposed = QStringLiteral("Kestrovalen-Archiv ")
        + m_services.clock->now().toUTC().date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('.')
        + QLatin1String(Archive::fileExtension);
    const std::optional<QString> path = m_services.dialogs->saveFile(QStringLiteral("Archiv exportieren"), proposed,
        QStringLiteral("Kestrovalen-Archiv (*.kestrovalen)"),
        QStringLiteral("Verschlüsselt mit deinem Notfallschlüssel. Nur er öffnet das Archiv."));
    if (!path || path->isEmpty())
        return readyFuture(false);
    setArchiveProgress(ArchiveProgress {QStringLiteral("Archiv wird erstellt …"), 0, qint64(m_documents.size())});
    struct Written {
        qint64 count = 0;
        QList<Document> missing;
    };
    Answer<bool> answer;
    inBackground(this,
        [vault, path = *path, hook = progressHook()] {
            Written written;
            written.count = vault->exportArchive(path, hook, &written.missing);
            return written;
        },
        [this, path = *path, answer](Outcome<Written> written) {
            if (written.error) {
                setError(userMessage(written.error));
                setArchiveProgress(std::nullopt);
                answer.finish(false);
                return;
            }
            const qint64 size = std::max<qint64>(0, QFileInfo(path).size());
            setArchiveMessage(QStringLiteral("%1 %2 gesichert (%3). Das Archiv öffnet nur dein Notfallschlüssel.")
                                  .arg(written.value->count)
                                  .arg(documentsWord(written.value->count), Formatters::fileSize(size))
                + missingFromArchive(written.value->missing));
            setArchiveProgress(std::nullopt);
            answer.finish(true);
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
        if (m_vault != vault)
            return;
        if (read.error) {
            refuseImport(QFileInfo(path).fileName(), read.error);
            return;
        }
        if (read.value->accountID != vault->record().accountID) {
            setForeignArchive(ForeignArchive {QUuid::createUuid(), path, *read.value});
            return;
        }
        (void)importArchive(path, std::nullopt, read.value->documentCount);
    });
}

QFuture<void> AppModel::importArchive(const QString& path, const std::optional<RecoveryKey>& key, qint64 total)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    setArchiveProgress(ArchiveProgress {QStringLiteral("Archiv wird importiert …"), 0, total});
    const auto soFar = std::make_shared<Vault::ImportResult>();
    inBackground(this,
        [vault, path, key, hook = progressHook(), soFar] { return vault->importArchive(path, key, hook, soFar.get()); },
        [this, answer, soFar](Outcome<Vault::ImportResult> imported) {
            if (imported.error && soFar->imported > 0) {
                // The documents added before the failure stay: they are shown,
                // and the user learns that the rest is missing.
                const QString message = userMessage(imported.error) + QLatin1Char(' ') + partlyImported(soFar->imported);
                whenDone(reload(), this, [this, message, answer] {
                    setError(message);
                    setArchiveProgress(std::nullopt);
                    answer.finish();
                });
                return;
            }
            if (imported.error) {
                setError(userMessage(imported.error));
                setArchiveProgress(std::nullopt);
                answer.finish();
                return;
            }
            const Vault::ImportResult result = *imported.value;
            whenDone(reload(), this, [this, result, answer] {
                rescheduleReminders();
                QMetaObject::invokeMethod(this, [this] { (void)sync(); }, Qt::QueuedConnection);
                setArchiveMessage(importMessage(result));
                setArchiveProgress(std::nullopt);
                answer.finish();
            });
        });
    return answer.future();
}

} // namespace kestrovalen
