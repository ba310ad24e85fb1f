#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Clock.h"
#include "app/platform/Dialogs.h"
#include "app/support/Formatters.h"
#include "kit/extraction/BatchSplitter.h"
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/TextRecognizer.h"
#include "kit/storage/Archive.h"
#include "kit/storage/Vault.h"

#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <deque>

namespace kestrovalen {

// One unit of the queue. Files are read and scanned pages built into a PDF
// when their turn comes, so the GUI thread never waits on the disk or qpdf.
struct AppModel::QueuedImport {
    enum class Kind { file, scan };
    Kind kind = Kind::file;
    quint64 generation = 0;
    QString path; // file
    QList<ScanPage> pages; // scan
    QString name; // scan
};

struct AppModel::ImportQueue {
    std::deque<QueuedImport> items;
    bool running = false;
};

namespace {

const QStringList imageExtensions {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
    QStringLiteral("jpe"), QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("tif"),
    QStringLiteral("tiff"), QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("webp")};

QString extensionOf(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1).toLower() : QString();
}

// The draft of one job. A single page keeps one core busy while it is
// recognised; its previews are rendered meanwhile on another.
ImportDraft draftOf(const AppModel::ImportJob& job, const Vault* vault, const QDateTime& now)
{
    if (const auto* pdf = std::get_if<AppModel::ImportJob::Pdf>(&job.job)) {
        QFuture<modelwork::Preview> preview
            = QtConcurrent::run([bytes = pdf->data] { return modelwork::preview(bytes, modelwork::previewWidth); });
        const QList<TextLine> lines = TextRecognizer::lines(pdf->data);
        preview.waitForFinished();
        return modelwork::makeDraft(pdf->data, lines, pdf->name, vault, now, preview.result());
    }
    const auto& scan = std::get<AppModel::ImportJob::Scan>(job.job);
    return modelwork::makeDraft(
        scan.pdf, scan.lines, scan.name, vault, now, modelwork::preview(scan.pdf, modelwork::previewWidth));
}

} // namespace

void AppModel::importFiles(const QStringList& paths)
{
    QList<QueuedImport> items;
    for (const QString& path : paths) {
        if (extensionOf(path) == QLatin1String(Archive::fileExtension)) {
            openArchive(path);
            continue;
        }
        QueuedImport item;
        item.kind = QueuedImport::Kind::file;
        item.path = path;
        items << item;
    }
    enqueue(std::move(items));
}

void AppModel::openPanel()
{
    if (!m_services.dialogs)
        return;
    const QStringList paths = m_services.dialogs->openFiles(QStringLiteral("Dokumente zu Kestrovalen hinzufügen"),
        QStringLiteral("Dokumente (*.pdf *.png *.jpg *.jpeg *.heic *.heif *.tif *.tiff)"), true);
    if (!paths.isEmpty())
        importFiles(paths);
}

void AppModel::importScans(const QList<QList<ScanPage>>& documents)
{
    const QString stamp = Formatters::stamp(m_services.clock->now());
    QList<QueuedImport> items;
    for (qsizetype n = 0; n < documents.size(); ++n) {
        QueuedImport item;
        item.kind = QueuedImport::Kind::scan;
        item.pages = documents.at(n);
        item.name = documents.size() == 1 ? QStringLiteral("Scan ") + stamp
                                          : QStringLiteral("Scan %1 (%2)").arg(stamp).arg(n + 1);
        items << item;
    }
    enqueue(std::move(items));
}

void AppModel::enqueue(QList<QueuedImport> items)
{
    if (items.isEmpty())
        return;
    if (!m_imports)
        m_imports = std::make_shared<ImportQueue>();
    setPendingImports(m_pendingImports + items.size());
    for (QueuedImport& item : items) {
        item.generation = m_importGeneration;
        m_imports->items.push_back(std::move(item));
    }
    if (!m_imports->running)
        runImports();
}

// Takes the next job; a job of a discarded generation is dropped unread.
// Exactly one decrement of pendingImports per job, whatever happens.
void AppModel::runImports()
{
    while (!m_imports->items.empty() && m_imports->items.front().generation != m_importGeneration) {
        m_imports->items.pop_front();
        setPendingImports(m_pendingImports - 1);
    }
    if (m_imports->items.empty()) {
        m_imports->running = false;
        return;
    }
    m_imports->running = true;
    QueuedImport item = std::move(m_imports->items.front());
    m_imports->items.pop_front();

    const std::shared_ptr<Vault> vault = m_vault;
    const QDateTime now = m_services.clock->now();
    const quint64 generation = item.generation;
    inBackground(this,
        [item = std::move(item), vault, now]() -> std::optional<ImportDraft> {
            ImportJob job;
            switch (item.kind) {
            case QueuedImport::Kind::file: {
                const QByteArray bytes = modelwork::readFile(item.path);
                const QString name = modelwork::baseName(QFileInfo(item.path).fileName());
                std::optional<QByteArray> pdf;
                if (imageExtensions.contains(extensionOf(item.path)))
                    pdf = modelwork::imageAsPdf(bytes);
                job.job = ImportJob::Pdf {pdf.value_or(bytes), name};
                break;
            }
            case QueuedImport::Kind::scan: {
                const std::optional<QByteArray> pdf = PDFBuilder::pdf(item.pages);
                if (!pdf)
                    return std::nullopt;
                job.job = ImportJob::Scan {*pdf, BatchSplitter::lines(item.pages), item.name};
                break;
            }
            }
            return draftOf(job, vault.get(), now);
        },
        [this, generation](Outcome<std::optional<ImportDraft>> outcome) {
            if (outcome.error)
                setError(userMessage(outcome.error));
            else if (*outcome.value && generation == m_importGeneration)
                setDrafts(m_drafts + QList<ImportDraft> {std::move(**outcome.value)});
            setPendingImports(m_pendingImports - 1);
            runImports();
        });
}

} // namespace kestrovalen
