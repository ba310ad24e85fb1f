#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Clock.h"
#include "app/platform/Dialogs.h"
#include "app/platform/Scheduler.h"
#include "kit/core/TypedError.h"
#include "kit/extraction/BatchSplitter.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/TextRecognizer.h"
#include "kit/network/ServerClient.h"
#include "kit/reader/Reader.h"
#include "kit/storage/Archive.h"
#include "kit/storage/Vault.h"

#include <QFileInfo>

#include <QThreadPool>

#include <algorithm>
#include <deque>
#include <map>

namespace kestrovalen {

// One unit of the queue. Files are read and scanned pages built into a PDF
// when their turn comes, so the GUI thread never waits on the disk or a reader.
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
    struct Running {
        ReadingBudget budget; // cancelled when its generation is dropped or its model goes
        quint64 generation = 0;
        QString name;
        // Read for longer than kTakesLong: it no longer holds a place.
        bool takesLong = false;
        Scheduler::Handle longTimer = 0;
        // The user stopped it: it is named as not imported, whatever its reader answers.
        bool stopped = false;
        // What the user waits for: neither discarded nor stopped.
        bool beingRead(quint64 wanted) const { return generation == wanted && !stopped; }
    };
    // Jobs under way, by ticket: tickets follow the order the files were given.
    std::map<quint64, Running> running;
    quint64 nextTicket = 1;
    // Jobs done whose results wait for a file given before them that is still read.
    std::map<quint64, std::function<void()>> ready;
    Scheduler::Handle readyTimer = 0;
    // The largest upload of the vault's server, once it has told it.
    const Vault* limitOf = nullptr;
    std::optional<qint64> serverLimit;
    // What files under way and the drafts they became hold.
    std::shared_ptr<DraftBudget> memory;

    ~ImportQueue()
    {
        for (auto& [ticket, job] : running)
            job.budget.cancel();
    }
};

namespace {

// Files read side by side, each by its own reader process: a batch of
// one-page scans keeps two cores busy, while a long document's pages are
// shared out inside its reader. Two also on one core.
constexpr int kMostFilesAtOnce = 2;

int parallelImports(int asked)
{
    return asked > 0 ? std::clamp(asked, 1, kMostFilesAtOnce) : kMostFilesAtOnce;
}

// A file still read after this takes long (a long scan, a book, a reader
// that does not answer): it gives its place up, and one more file is read
// beside those that take long, so that a letter dropped behind two long
// scans comes at once. Time tells them apart where the size does not: a
// book of text is small, a photo of a letter large. One more at most, so
// that the readers' memory stays bounded (each reader's own, times three)
// beside the one budget all files and drafts share.
constexpr std::chrono::seconds kTakesLong {2};
constexpr int kMostBesideLongOnes = 1;

// How long a file's result waits for those given before it that are still
// read: long enough that files read side by side come in the order given,
// short enough that a long one holds back no other.
constexpr std::chrono::milliseconds kWaitForEarlier {1000};

// The import jobs mostly wait for their readers: they wait on threads of
// their own, not on the shared pool.
QThreadPool* importThreads()
{
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(kMostFilesAtOnce + kMostBesideLongOnes);
        return made;
    }();
    return pool;
}

const QStringList imageExtensions {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
    QStringLiteral("jpe"), QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("tif"),
    QStringLiteral("tiff"), QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("webp"),
    QStringLiteral("avif")};

QString extensionOf(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1).toLower() : QString();
}

// What the draft of a file not read to its end says: the pages read, and
// why no more where its text came to more than the application keeps.
QString leftPagesNotice(const TextRecognizer::Reading& reading)
{
    const QString why = reading.textCut ? QStringLiteral(": zu viel Text.") : QStringLiteral(".");
    if (reading.pagesRead == 0)
        return QStringLiteral("Nur der Anfang der ersten Seite wurde gelesen") + why;
    const QLocale german(QLocale::German, QLocale::Germany);
    return QStringLiteral("Nur die ersten %1 von %2\u00A0Seiten wurden gelesen")
               .arg(german.toString(reading.pagesRead), german.toString(reading.pageCount))
        + why;
}

// Holds `draft` within `share`, now that its size is known: a draft that
// does not fit beside those waiting is refused.
void hold(ImportDraft& draft, std::shared_ptr<DraftBudget::Share> share, const ReadingBudget& budget)
{
    const qint64 bytes = modelwork::heldBytes(draft);
    if (!share->growTo(bytes, [&budget] { return budget.cancelled(); }))
        throw RecognizerError(RecognizerError::Case::cancelled);
    share->settle(bytes);
    draft.memory = std::move(share);
}

// The draft of a file: read by a reader process, which also makes an image a
// PDF and draws the first page for the review sheet. `share` holds the
// file's bytes and grows by what each reader may answer before it is asked.
ImportDraft fileDraft(const QString& path, const QByteArray& bytes, const Vault* vault, const QDateTime& now,
    qsizetype maxPages, const ReaderLimits& limits, const ReadingBudget& budget, std::shared_ptr<DraftBudget::Share> share)
{
    const bool image = imageExtensions.contains(extensionOf(path));
    const Reader::Room room = [&](qint64 reading) {
        return share->growTo(std::max(share->bytes(), bytes.size() + reading), [&budget] { return budget.cancelled(); });
    };
    Reader::Document read = Reader::read(
        bytes, image, maxPages, modelwork::previewWidth, QFileInfo(path).fileName(), limits, budget, room);
    const TextRecognizer::Reading& reading = read.reading;
    ImportDraft draft = modelwork::makeDraft(read.pdf, reading.lines, modelwork::baseName(QFileInfo(path).fileName()),
        vault, now, modelwork::preview(read.pdf, reading.pageCount, modelwork::previewWidth, limits, std::move(read.firstPage)));
    if (reading.pagesRead < reading.pageCount || reading.textCut)
        draft.notice = leftPagesNotice(reading);
    hold(draft, std::move(share), budget);
    return draft;
}

// The refusal of a file the user stopped reading.
std::exception_ptr stoppedByUser(const QString& name)
{
    return std::make_exception_ptr(TypedError(
        QStringLiteral("„%1“ wurde nicht importiert, das Lesen wurde abgebrochen.").arg(name)));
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
        QStringLiteral("Dokumente (*.pdf *.%1)").arg(imageExtensions.join(QStringLiteral(" *."))), true);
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
    if (!m_imports) {
        m_imports = std::make_shared<ImportQueue>();
        m_imports->memory = std::make_shared<DraftBudget>(m_services.imports.draftBytes);
    }
    setPendingImports(m_pendingImports + items.size());
    for (QueuedImport& item : items) {
        item.generation = m_importGeneration;
        m_imports->items.push_back(std::move(item));
    }
    runImports();
}

// Starts jobs while there is room: each place holds a file until it takes
// long or is stopped, and beside those one more file may be read. A job of
// a discarded generation is dropped unread. Exactly one decrement of
// pendingImports per job, whatever happens.
void AppModel::runImports()
{
    const int places = parallelImports(m_services.imports.filesAtOnce);
    for (;;) {
        while (!m_imports->items.empty() && m_imports->items.front().generation != m_importGeneration) {
            m_imports->items.pop_front();
            setPendingImports(m_pendingImports - 1);
        }
        const auto holding = std::count_if(m_imports->running.begin(), m_imports->running.end(),
            [](const auto& job) { return !job.second.takesLong && !job.second.stopped; });
        if (m_imports->items.empty() || holding >= places
            || qsizetype(m_imports->running.size()) >= places + kMostBesideLongOnes)
            break;
        startImport();
    }
    noteFilesBeingRead();
}

// Results reach the model in the order their files were given, each as
// soon as every file before it is done, or once it waited kWaitForEarlier
// for one still read (`all`): a slow file holds back no other.
void AppModel::handReadyImports(bool all)
{
    ImportQueue& queue = *m_imports;
    while (!queue.ready.empty()) {
        const auto first = queue.ready.begin();
        const auto earliest = std::find_if(queue.running.begin(), queue.running.end(),
            [this](const auto& job) { return job.second.beingRead(m_importGeneration); });
        if (!all && earliest != queue.running.end() && earliest->first < first->first)
            break;
        const std::function<void()> hand = std::move(first->second);
        queue.ready.erase(first);
        hand();
    }
    if (queue.ready.empty()) {
        if (queue.readyTimer)
            m_services.scheduler->cancel(std::exchange(queue.readyTimer, 0));
    } else if (!queue.readyTimer) {
        queue.readyTimer = m_services.scheduler->after(kWaitForEarlier, this, [this] {
            m_imports->readyTimer = 0;
            handReadyImports(true);
        });
    }
}

void AppModel::noteFilesBeingRead()
{
    QList<FileBeingRead> reading;
    for (const auto& [ticket, job] : m_imports->running) {
        if (job.beingRead(m_importGeneration))
            reading << FileBeingRead {ticket, job.name};
    }
    assign(m_beingRead, reading, &AppModel::filesBeingReadChanged);
}

QStringList AppModel::filesBeingRead() const
{
    QStringList names;
    for (const FileBeingRead& file : m_beingRead)
        names << file.name;
    return names;
}

void AppModel::stopReading(quint64 place)
{
    if (!m_imports)
        return;
    const auto job = m_imports->running.find(place);
    if (job == m_imports->running.end() || !job->second.beingRead(m_importGeneration))
        return;
    job->second.stopped = true;
    job->second.budget.cancel();
    // It holds its place no longer; until its reader has ended, it still
    // counts among the files read at once.
    runImports();
    handReadyImports(false);
}

void AppModel::placeDraft(ImportDraft draft)
{
    QList<ImportDraft> drafts = m_drafts;
    drafts.insert(modelwork::draftPosition(drafts, draft.place), std::move(draft));
    setDrafts(std::move(drafts));
}

void AppModel::startImport()
{
    QueuedImport item = std::move(m_imports->items.front());
    m_imports->items.pop_front();

    const std::shared_ptr<Vault> vault = m_vault;
    const QDateTime now = m_services.clock->now();
    const quint64 generation = item.generation;
    const quint64 ticket = m_imports->nextTicket++;
    const AppServices::ImportLimits& limits = m_services.imports;
    // Only the cancel of this budget counts: the deadlines run in the reader and its watch.
    const ReadingBudget budget;
    const QString name = item.kind == QueuedImport::Kind::file ? QFileInfo(item.path).fileName() : item.name;
    ImportQueue::Running& running
        = m_imports->running.emplace(ticket, ImportQueue::Running {budget, generation, name}).first->second;
    running.longTimer = m_services.scheduler->after(kTakesLong, this, [this, ticket] {
        const auto job = m_imports->running.find(ticket);
        if (job == m_imports->running.end())
            return;
        job->second.longTimer = 0;
        job->second.takesLong = true;
        runImports();
    });
    if (m_imports->limitOf != vault.get()) {
        m_imports->limitOf = vault.get();
        m_imports->serverLimit.reset();
    }
    const std::optional<qint64> knownLimit = m_imports->serverLimit;
    // A server known to be out of reach is not waited for.
    const bool askServer = vault && !knownLimit && m_syncState.which != SyncState::Case::offline;
    const qint64 maxFileBytes = limits.maxFileBytes;
    const qsizetype maxPages = limits.maxPages;
    const ReaderLimits reader = readerLimits(limits);
    inBackground(this,
        [item = std::move(item), vault, now, budget, knownLimit, askServer, maxFileBytes, maxPages, reader,
            memory = m_imports->memory]() -> Prepared {
            Prepared prepared;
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
                // What the file alone decides (there, a file, within the
                // limit, readable) is told before what depends on the
                // moment: a file is read only once there is room for it.
                modelwork::ImportFile file(item.path, limit);
                std::shared_ptr<DraftBudget::Share> share
                    = memory->take(file.size(), [&budget] { return budget.cancelled(); });
                if (!share)
                    throw RecognizerError(RecognizerError::Case::cancelled);
                const QByteArray bytes = file.readAll();
                prepared.draft = fileDraft(item.path, bytes, vault.get(), now, maxPages, reader, budget, std::move(share));
                break;
            }
            case QueuedImport::Kind::scan: {
                // The pages were read by a reader already; their PDF is made there too.
                const std::optional<QByteArray> pdf = Reader::scanPdf(item.pages, reader);
                if (!pdf)
                    return prepared;
                prepared.draft = modelwork::makeDraft(*pdf, BatchSplitter::lines(item.pages), item.name, vault.get(),
                    now, modelwork::preview(*pdf, item.pages.size(), modelwork::previewWidth, reader));
                std::shared_ptr<DraftBudget::Share> share = memory->take(0, {});
                hold(*prepared.draft, std::move(share), budget);
                break;
            }
            }
            return prepared;
        },
        [this, generation, ticket, name, asked = vault.get()](Outcome<Prepared> outcome) {
            const auto job = m_imports->running.find(ticket);
            const bool stopped = job->second.stopped;
            if (job->second.longTimer)
                m_services.scheduler->cancel(job->second.longTimer);
            m_imports->running.erase(job);
            if (outcome.value && outcome.value->serverLimit && m_imports->limitOf == asked)
                m_imports->serverLimit = outcome.value->serverLimit;
            if (outcome.value && outcome.value->draft)
                outcome.value->draft->place = ticket;
            m_imports->ready.emplace(ticket, [this, generation, name, stopped, outcome = std::make_shared<Outcome<Prepared>>(std::move(outcome))] {
                // Nothing of a discarded generation reaches the user, not even why it stopped.
                if (generation == m_importGeneration) {
                    if (stopped)
                        refuseImport(name, stoppedByUser(name));
                    else if (outcome->error)
                        refuseImport(name, outcome->error);
                    else if (outcome->value->draft)
                        placeDraft(std::move(*outcome->value->draft));
                }
                setPendingImports(m_pendingImports - 1);
            });
            runImports();
            handReadyImports(false);
        },
        importThreads());
}

qint64 AppModel::importMemory() const
{
    return m_imports ? m_imports->memory->held() : 0;
}

void AppModel::stopStaleImport()
{
    if (!m_imports)
        return;
    for (auto& [ticket, job] : m_imports->running)
        if (job.generation != m_importGeneration)
            job.budget.cancel();
    noteFilesBeingRead();
    // What is done waits for nothing more: it is dropped.
    handReadyImports(true);
}

} // namespace kestrovalen
