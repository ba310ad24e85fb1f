/*
 * Exports one tax year as plain files: a new folder with a CSV summary and the year's documents
 * sorted into subfolders. exportTaxYear collects the entries and the summary first, then writes
 * everything in one background task that reports progress after each file. m_archiveProgress
 * doubles as the busy mark, so both the success and the failure path must clear it.
 */
#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Dialogs.h"
#include "kit/model/TaxYear.h"
#include "kit/network/ServerError.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/Vault.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

namespace kestrovalen {

namespace {

// The first name at which nothing exists yet: "Kestrovalen Steuerjahr 2024",
// then " (2)", " (3)" …
QString freeFolder(const QString& chosen, qint64 year)
{
    const QString base = QStringLiteral("Kestrovalen Steuerjahr %1").arg(year);
    QString path = QDir(chosen).filePath(base);
    // QFileInfo::exists follows links and says no for a link whose target is missing; the second
    // test keeps such a name from being taken as free. If the base name and " (2)" are taken, the
    // loop ends at " (3)".
    for (int n = 2; QFileInfo::exists(path) || QFileInfo(path).isSymLink(); ++n)
        path = QDir(chosen).filePath(QStringLiteral("%1 (%2)").arg(base).arg(n));
    return path;
}

// A path below folder made of names from documents; never outside it.
QString inside(const QString& folder, const QString& path)
{
    // Throws instead of correcting the path, so an offending name ends the export before anything
    // is written there.
    if (!modelwork::staysInside(folder, path))
        throw FileError(path, EINVAL);
    return path;
}

} // namespace

void AppModel::exportTaxYear(qint64 year)
{
    // One long task at a time: they share archiveProgress.
    if (!m_services.dialogs || m_archiveProgress)
        return;
    const std::optional<QString> chosen = m_services.dialogs->chooseFolder(
        QStringLiteral("Kestrovalen legt einen Ordner „Kestrovalen Steuerjahr %1“ an. Die Dateien darin sind nicht "
                       "verschlüsselt.")
            .arg(year));
    // Backing out of the dialog leaves no trace, since progress is set only further down.
    if (!chosen || chosen->isEmpty())
        return;
    // Entries and summary are both taken from m_documents before the task starts, so they agree
    // with each other even if the list changes during the export.
    const QList<TaxYear::Entry> entries = TaxYear::entries(year, m_documents);
    const QString csv = TaxYear::summaryCSV(year, m_documents);
    setArchiveProgress(
        ArchiveProgress {QStringLiteral("Steuerjahr %1 wird exportiert …").arg(year), 0, qint64(entries.size())});

    const std::shared_ptr<Vault> vault = m_vault;
    inBackground(this,
        [chosen = *chosen, year, csv, entries, vault, hook = progressHook()] {
            const QString folder = freeFolder(chosen, year);
            PrivateFile::makeFolder(folder);
            // The three leading bytes are the UTF-8 byte order mark, by which spreadsheet programs
            // recognise the encoding and show umlauts correctly.
            PrivateFile::write(QDir(folder).filePath(QStringLiteral("Übersicht %1.csv").arg(year)),
                QByteArray("\xEF\xBB\xBF") + csv.toUtf8());
            for (qsizetype i = 0; i < entries.size(); ++i) {
                const TaxYear::Entry& entry = entries.at(i);
                const QString sub
                    = inside(folder, QDir(folder).filePath(modelwork::safeComponent(entry.folder, QStringLiteral("Dokumente"))));
                PrivateFile::makeFolder(sub);
                if (!vault)
                    throw ServerError(ServerError::Case::notFound);
                // Files are fetched and written one by one, so the export does not hold the whole
                // year's documents in memory.
                const QByteArray file = vault->file(entry.document.id);
                const QString target
                    = inside(folder, QDir(sub).filePath(modelwork::safeComponent(entry.fileName, QStringLiteral("Dokument"))));
                PrivateFile::write(target, file);
                // Counted from one, after the write: with three entries the hook gets 1, 2 and 3
                // of 3.
                hook(i + 1, entries.size());
            }
            return folder;
        },
        [this](Outcome<QString> written) {
            if (written.error) {
                // What was written so far stays; the folder is not shown.
                setError(userMessage(written.error));
                setArchiveProgress(std::nullopt);
                return;
            }
            if (m_services.revealInFileManager)
                m_services.revealInFileManager(*written.value);
            setArchiveProgress(std::nullopt);
        });
}

} // namespace kestrovalen
