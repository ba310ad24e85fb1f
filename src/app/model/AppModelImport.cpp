#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Clock.h"
#include "app/platform/Dialogs.h"
#include "kit/extraction/BatchSplitter.h"
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/TextRecognizer.h"
#include "kit/network/ServerClient.h"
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
    // The budget of the job under way and its generation: a job whose
    // generation is dropped, or whose model goes, stops reading.
    std::optional<ReadingBudget> current;
    quint64 currentGeneration = 0;
    // The largest upload of the vault's server, once it has told it.
    const Vault* limitOf = nullptr;
    std::optional<qint64> serverLimit;

    ~ImportQueue()
    {
        if (current)
            current->cancel();
    }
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

bool looksLikePdf(const QByteArray& bytes)
{
    // Readers accept the header anywhere in the first kilobyte.
    return bytes.left(1024).contains("%PDF-");
}

// The signatures of the image files people have, whatever their names.
bool looksLikeImage(const QByteArray& bytes)
{
    static const QByteArrayView signatures[] {"\xFF\xD8\xFF", "\x89PNG\r\n\x1A\n", {"II*\0", 4}, {"MM\0*", 4}, "GIF8"};
    for (const QByteArrayView signature : signatures)
        if (bytes.startsWith(signature))
            return true;
    return (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") || bytes.mid(4, 4) == "ftyp";
}

// The job of a file: an image, by its name or its content, becomes a
// one-page PDF; an image that does not decode is refused as an image, unless
// it is a PDF under another name.
AppModel::ImportJob fileJob(const QString& path, QByteArray bytes)
{
    const QString name = modelwork::baseName(QFileInfo(path).fileName());
    if (imageExtensions.contains(extensionOf(path)) || (!looksLikePdf(bytes) && looksLikeImage(bytes))) {
        if (std::optional<QByteArray> pdf = modelwork::imageAsPdf(bytes))
            return AppModel::ImportJob {AppModel::ImportJob::Pdf {std::move(*pdf), name}};
        if (!looksLikePdf(bytes))
            throw RecognizerError(RecognizerError::Case::unreadableImage);
    }
    return AppModel::ImportJob {AppModel::ImportJob::Pdf {std::move(bytes), name}};
}

QString leftPagesNotice(qsizetype read, qsizetype count)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    return QStringLiteral("Nur die ersten %1 von %2 Seiten wurden gelesen.").arg(german.toString(read), german.toString(count));
}

// The draft of one job. A single page keeps one core busy while it is
// recognised; its first preview is drawn meanwhile on another.
ImportDraft draftOf(const AppModel::ImportJob& job, const Vault* vault, const QDateTime& now, qsizetype maxPages,
    const ReadingBudget& budget)
{
    if (const auto* pdf = std::get_if<AppModel::ImportJob::Pdf>(&job.job)) {
        // A file to be refused is refused before its first page is drawn.
        (void)TextRecognizer::admit(pdf->data, budget);
        QFuture<modelwork::Preview> preview
            = QtConcurrent::run([bytes = pdf->data] { return modelwork::preview(bytes, modelwork::previewWidth); });
        const TextRecognizer::Reading reading = TextRecognizer::read(pdf->data, maxPages, budget);
        preview.waitForFinished();
        ImportDraft draft = modelwork::makeDraft(pdf->data, reading.lines, pdf->name, vault, now, preview.result());
        if (reading.pagesRead < reading.pageCount)
            draft.notice = leftPagesNotice(reading.pagesRead, reading.pageCount);
        return draft;
    }
    const auto& scan = std::get<AppModel::ImportJob::Scan>(job.job);
    return modelwork::makeDraft(
        scan.pdf, scan.lines, scan.name, vault, now, modelwork::preview(scan.pdf, modelwork::previewWidth));
}

// What the work of one job hands back to the queue.
struct Prepared {
    std::optional<ImportDraft> draft;
    std::optional<qint64> serverLimit; // the server told it meanwhile
};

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
    const AppServices::ImportLimits& limits = m_services.imports;
    const ReadingBudget budget(limits.timePerFile, limits.timePerPage, limits.clock);
    m_imports->current = budget;
    m_imports->currentGeneration = generation;
    if (m_imports->limitOf != vault.get()) {
        m_imports->limitOf = vault.get();
        m_imports->serverLimit.reset();
    }
    const std::optional<qint64> knownLimit = m_imports->serverLimit;
    // A server known to be out of reach is not waited for.
    const bool askServer = vault && !knownLimit && m_syncState.which != SyncState::Case::offline;
    const qint64 maxFileBytes = limits.maxFileBytes;
    const qsizetype maxPages = limits.maxPages;
    inBackground(this,
        [item = std::move(item), vault, now, budget, knownLimit, askServer, maxFileBytes, maxPages]() -> Prepared {
            Prepared prepared;
            ImportJob job;
            switch (item.kind) {
            case QueuedImport::Kind::file: {
                qint64 limit = knownLimit.value_or(maxFileBytes);
                if (askServer) {
                    try {
                        if (const qint64 told = vault->client().info().maxFileBytes; told > 0)
                            limit = *(prepared.serverLimit = told);
                    } catch (...) {
                        // Unknown for now; the default holds and the upload has the last word.
                    }
                }
                job = fileJob(item.path, modelwork::readImportFile(item.path, limit));
                break;
            }
            case QueuedImport::Kind::scan: {
                const std::optional<QByteArray> pdf = PDFBuilder::pdf(item.pages);
                if (!pdf)
                    return prepared;
                job.job = ImportJob::Scan {*pdf, BatchSplitter::lines(item.pages), item.name};
                break;
            }
            }
            prepared.draft = draftOf(job, vault.get(), now, maxPages, budget);
            return prepared;
        },
        [this, generation, asked = vault.get()](Outcome<Prepared> outcome) {
            m_imports->current.reset();
            if (outcome.value && outcome.value->serverLimit && m_imports->limitOf == asked)
                m_imports->serverLimit = outcome.value->serverLimit;
            // Nothing of a discarded generation reaches the user, not even why it stopped.
            if (generation == m_importGeneration) {
                if (outcome.error)
                    setError(userMessage(outcome.error));
                else if (outcome.value->draft)
                    setDrafts(m_drafts + QList<ImportDraft> {std::move(*outcome.value->draft)});
            }
            setPendingImports(m_pendingImports - 1);
            runImports();
        });
}

void AppModel::stopStaleImport()
{
    if (m_imports && m_imports->current && m_imports->currentGeneration != m_importGeneration)
        m_imports->current->cancel();
}

} // namespace kestrovalen
