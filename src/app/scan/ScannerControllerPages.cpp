// The controller's functional units and its page pipeline.
#include "app/scan/ScannerController.h"

#include "app/model/Background.h"
#include "app/scan/ScannerLog.h"

#include <QFile>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <map>
#include <cstdlib>

namespace kestrovalen {

namespace {

// Chooses and sets up the scanner's unit, and carries arriving page files through the thread pool
// into m_pages. updateSources() works out the sources and selectUnit() requests the matching unit
// until unitSelected() declares the scanner ready. A file enters through received(), waits for a
// free slot in runNextPage(), and its result passes through m_finished to appendFinished(). The
// queues and counters are touched on the GUI thread only; the pool works on copies.
ScannerFunctionalUnit::Type unitType(ScannerController::Source source)
{
    return source == ScannerController::Source::feeder ? ScannerFunctionalUnit::Type::documentFeeder
                                                       : ScannerFunctionalUnit::Type::flatbed;
}

} // namespace

qint64 ScannerController::chooseResolution(qint64 wanted, QList<qint64> supported, const QList<qint64>& preferred)
{
    if (supported.contains(wanted))
        return wanted;
    if (supported.isEmpty())
        return preferred.isEmpty() ? wanted : preferred.first();
    // The list is ascending from here on, so the lower of two equal distances is met first. For
    // 250 wanted and 200, 300, 600 supported, 200 and 300 are both 50 away and 200 stays.
    std::sort(supported.begin(), supported.end());
    qint64 best = supported.first();
    for (const qint64 candidate : std::as_const(supported)) {
        // Strictly nearer only: of two equally near values the lower stays.
        if (std::llabs(candidate - wanted) < std::llabs(best - wanted))
            best = candidate;
    }
    return best;
}

// Needed for each new device object, including one that adopt() swaps in, since these settings
// belong to the object and not to the scanner.
void ScannerController::prepare(ScannerDevice& device)
{
    device.setDelegate(this);
    device.setDownloadsDirectory(m_downloads);
    device.setDocumentName(QStringLiteral("scan"));
}

void ScannerController::updateSources(ScannerDevice& device)
{
    const QList<ScannerFunctionalUnit::Type> types = device.availableFunctionalUnitTypes();
    QList<Source> sources;
    if (types.contains(ScannerFunctionalUnit::Type::flatbed))
        sources.append(Source::flatbed);
    if (types.contains(ScannerFunctionalUnit::Type::documentFeeder))
        sources.append(Source::feeder);
    // A scanner that reports no units still gets one source, taken from its selected unit or else
    // the flatbed, so the list is never empty and sources.first() below is valid.
    if (sources.isEmpty()) {
        const ScannerFunctionalUnit* unit = device.selectedFunctionalUnit();
        sources.append(unit && unit->type() == ScannerFunctionalUnit::Type::documentFeeder ? Source::feeder
                                                                                           : Source::flatbed);
    }
    // The unit is still selected when the list is unchanged, because a reopened session has to
    // become ready again.
    if (sources == m_availableSources) {
        selectUnit();
        return;
    }
    setAvailableSources(sources);
    if (!sources.contains(m_source)) {
        // Stored like a choice of the user; the change selects the unit.
        setSource(sources.first());
        return;
    }
    selectUnit();
}

void ScannerController::selectUnit()
{
    if (!m_selected || m_session != Session::open)
        return;
    const ScannerFunctionalUnit::Type wanted = unitType(m_source);
    ScannerFunctionalUnit* unit = m_selected->selectedFunctionalUnit();
    // No request is needed when the unit already fits, so readiness does not depend on an answer
    // from the scanner.
    if (unit && unit->type() == wanted) {
        unitSelected(*unit);
        return;
    }
    setReady(false);
    // A scanner that answers the switch with another unit is asked once
    // more, not for ever.
    if (m_unitRequests >= 2) {
        qCCritical(scannerLog, "scanner keeps answering with unit %u instead of %u", unit ? quint32(unit->type()) : 0u,
                   quint32(wanted));
        // Otherwise the watchdog would still end this attempt, although the outcome is already
        // known.
        cancel(m_watchdog);
        setStatus(QStringLiteral("%1 nicht verfügbar").arg(unitText(m_source)));
        setLastError(m_source == Source::feeder ? QStringLiteral("Der Scanner wechselt nicht zum Einzug.")
                                                : QStringLiteral("Der Scanner wechselt nicht zum Flachbett."));
        return;
    }
    // The first request makes this 1 and a wrong answer leads to a second, making it 2; the next
    // call gives up above. unitSelected() sets it back to 0.
    ++m_unitRequests;
    setStatus(QStringLiteral("Wechsle zu %1 …").arg(unitText(m_source)));
    qCInfo(scannerLog, "select unit %s", qUtf8Printable(rawValue(m_source)));
    m_selected->requestSelectFunctionalUnit(wanted);
    armWatchdog();
}

// The successful end of connecting: clearing m_attempts gives a later loss the full number of
// retries again.
void ScannerController::unitSelected(ScannerFunctionalUnit& unit)
{
    setSupportsDuplex(unit.type() == ScannerFunctionalUnit::Type::documentFeeder && unit.supportsDuplexScanning());
    cancel(m_watchdog);
    m_attempts = 0;
    m_unitRequests = 0;
    setConnectionFailed(false);
    setLastError(std::nullopt);
    setReady(true);
    setStatus(QStringLiteral("Bereit"));
}

void ScannerController::configure(ScannerFunctionalUnit& unit)
{
    unit.setResolution(chooseResolution(m_resolution, unit.supportedResolutions(), unit.preferredResolutions()));
    unit.setPixelDataType(m_colorMode == ColorMode::gray ? ScannerFunctionalUnit::PixelDataType::gray
                                                         : ScannerFunctionalUnit::PixelDataType::rgb);
    unit.setBitDepth(8);
    if (unit.type() == ScannerFunctionalUnit::Type::flatbed) {
        // At most A4; a bed that does not know its size limits nothing below that.
        const QSizeF bed = unit.physicalSize();
        const bool known = bed.width() > 0 && bed.height() > 0;
        // Each side is limited separately: a bed of 21.6 by 35.6 gives 21.0 by 29.7, while one of
        // 21.0 by 28.0 keeps its own size.
        unit.setScanArea(QRectF(0, 0, known ? std::min(bed.width(), 21.0) : 21.0, known ? std::min(bed.height(), 29.7) : 29.7));
    } else if (unit.type() == ScannerFunctionalUnit::Type::documentFeeder) {
        unit.setDocumentTypeA4();
        if (unit.supportsDuplexScanning())
            unit.setDuplexScanningEnabled(m_duplex);
    }
}

void ScannerController::received(const QString& path)
{
    if (m_dropIncoming) {
        QFile::remove(path);
        return;
    }
    ++m_pagesThisRun;
    // Counts pages waiting, running and held back for order; appendFinished() lowers it again.
    setProcessing(m_processing + 1);
    ScannerFunctionalUnit* unit = m_selected ? m_selected->selectedFunctionalUnit() : nullptr;
    // The resolution is noted on arrival, since the selected unit may have changed by the time the
    // page is processed.
    m_waiting.push_back(PageJob {path, double(unit ? unit->resolution() : m_resolution), m_nextSequence++});
    runNextPage();
}

// Several pages are processed at once, so recognition keeps up with a fast
// feeder; a result waits until every page before it is in, so pages still
// appear strictly in arrival order.
void ScannerController::runNextPage()
{
    while (m_pagesRunning < pageWorkers && !m_waiting.empty()) {
        const PageJob job = m_waiting.front();
        m_waiting.pop_front();
        ++m_pagesRunning;
        const quint64 generation = m_generation;
        // Reading, deleting and processing the file all stay off the GUI thread.
        auto read = [job, process = m_services.processPage]() -> std::optional<ScanPage> {
            // Runs on a pool thread, so it must use only the captured job and processor, never the
            // controller's members.
            QByteArray data;
            QFile file(job.path);
            if (file.open(QIODevice::ReadOnly))
                data = file.readAll();
            file.close();
            // Deleted before processing, so the file is gone even when process() throws; the bytes
            // are already in memory.
            QFile::remove(job.path);
            if (data.isEmpty())
                return std::nullopt;
            try {
                return process(data, job.fallbackDPI);
            } catch (const std::exception& error) {
                qCCritical(scannerLog, "page not processed: %s", error.what());
                // A failed page must still deliver a result under its number, or appendFinished()
                // would hold back every later page.
                return std::nullopt;
            }
        };
        const QFuture<std::optional<ScanPage>> processed = QtConcurrent::run(std::move(read));
        continueLater(processed, this, [this, generation, sequence = job.sequence](std::optional<ScanPage> page) {
            // Comes before the generation check because discarded pages occupy a slot too;
            // discardPipeline() leaves this count alone.
            --m_pagesRunning;
            if (generation == m_generation) {
                m_finished.emplace(sequence, std::move(page));
                appendFinished();
            }
            runNextPage();
        });
    }
}

void ScannerController::appendFinished()
{
    bool appended = false;
    // If page 2 finishes first it waits; page 0 is appended at once, and when page 1 arrives, 1
    // and 2 follow together with a single pagesChanged().
    for (auto next = m_finished.find(m_nextAppend); next != m_finished.end(); next = m_finished.find(m_nextAppend)) {
        std::optional<ScanPage> page = std::move(next->second);
        m_finished.erase(next);
        ++m_nextAppend;
        setProcessing(m_processing - 1);
        if (page) {
            m_pages.append(std::move(*page));
            appended = true;
        } else {
            setLastError(QStringLiteral("Eine Seite konnte nicht gelesen werden."));
        }
    }
    if (appended)
        Q_EMIT pagesChanged();
}

void ScannerController::discardPipeline()
{
    // Pages already running cannot be recalled: they finish, delete their own files, and their
    // results are dropped for carrying the old number.
    ++m_generation;
    for (const PageJob& job : m_waiting)
        QFile::remove(job.path);
    m_waiting.clear();
    m_finished.clear();
    // Sequence numbers run on, so with 7 files received and 4 appended this jumps from 4 to 7, the
    // number the next file will get.
    m_nextAppend = m_nextSequence;
}

} // namespace kestrovalen
