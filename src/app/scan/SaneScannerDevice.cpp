/*
 * Carries out one scanner's requests: opening, closing, choosing a source and scanning pages into
 * PNG files. A request made on the GUI thread posts a task to the worker, which makes the SANE
 * calls and sends its answer through SaneWorker::toGui to a private handler that updates the
 * device and tells the delegate. Tasks hold the Session strongly but the device weakly, so the
 * handle can still be closed after the device is destroyed. The worker runs tasks in the order
 * posted, so a close waits for the scan ahead of it.
 */
#include "app/scan/SaneScannerDevice_p.h"

#include "app/scan/SaneOptions_p.h"
#include "app/scan/ScanPng_p.h"
#include "app/scan/SaneWorker_p.h"
#include "app/scan/ScanFolder.h"
#include "app/scan/ScannerLog.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace kestrovalen {

using Type = ScannerFunctionalUnit::Type;

// The part of a device the worker uses. `handle` and `nextFile` belong to the
// worker; cancelling reaches the running scan from the GUI thread.
struct SaneScannerDevice::Session {
    QByteArray name;
    SANE_Handle handle = nullptr;
    // Lives as long as the device, so numbering runs on from one scan to the next.
    quint64 nextFile = 1;
    std::mutex cancelMutex;
    SANE_Handle scanning = nullptr; // guarded by cancelMutex
    std::atomic<bool> cancelRequested {false};
    std::atomic<bool> gone {false};

    void cancel()
    {
        // The flag goes first: if runScan has not yet set `scanning`, no sane_cancel is sent, but
        // its loop sees the flag before starting a sheet.
        cancelRequested = true;
        // Held through sane_cancel, so runScan cannot clear `scanning` and let a later task close
        // the handle in the middle of the call.
        const std::lock_guard lock(cancelMutex);
        // The one SANE call allowed from another thread.
        if (scanning)
            sane_cancel(scanning);
    }
};

// Settings of one source type, kept on the GUI thread. The setters touch no device; requestScan
// copies the values into a ScanJob, so a change made during a scan counts for the next one.
class SaneScannerDevice::Unit final : public ScannerFunctionalUnit {
public:
    Unit(Type type, const sane::Capabilities& capabilities)
        : m_type(type)
        , m_capabilities(capabilities)
    {
    }

    Type type() const override { return m_type; }
    // Without a chosen value this is the device's current one, possibly 0, which a ScanJob takes
    // as "leave as it is".
    qint64 resolution() const override { return m_resolution.value_or(m_capabilities.resolution); }
    QList<qint64> supportedResolutions() const override { return m_capabilities.resolutions; }
    QList<qint64> preferredResolutions() const override { return {}; }
    void setResolution(qint64 dpi) override { m_resolution = dpi; }
    void setPixelDataType(PixelDataType type) override { pixelType = type; }
    void setBitDepth(int bits) override { depth = bits; }
    // A bed whose size the device does not give in millimetres is unknown, not negative.
    QSizeF physicalSize() const override
    {
        // QSizeF() is -1 by -1, so dividing it unchecked would give -0.1 by -0.1. A bed of 216 by
        // 297 mm becomes 21.6 by 29.7 cm.
        return m_capabilities.bedMillimetres.isValid() ? m_capabilities.bedMillimetres / 10.0 : QSizeF();
    }
    void setScanArea(const QRectF& centimetres) override
    {
        // An empty or negative area leaves the earlier one in force. Only the size is kept: 21 by
        // 29.7 cm is stored as 210 by 297 mm.
        if (centimetres.width() > 0 && centimetres.height() > 0)
            areaMillimetres = centimetres.size() * 10.0;
    }
    void setDocumentTypeA4() override { areaMillimetres = QSizeF(210, 297); }
    bool supportsDuplexScanning() const override
    {
        return m_type == Type::documentFeeder && sane::feederDuplex(m_capabilities);
    }
    void setDuplexScanningEnabled(bool enabled) override { duplex = enabled; }

    PixelDataType pixelType = PixelDataType::rgb;
    int depth = 8;
    std::optional<QSizeF> areaMillimetres;
    bool duplex = false;

private:
    Type m_type;
    // The device's own m_capabilities, so a unit sees newly read values at once.
    const sane::Capabilities& m_capabilities;
    std::optional<qint64> m_resolution;
};

namespace {

// Empty means success, so callers can assign the result straight to their error.
std::optional<ScanError> errorFor(SANE_Status status)
{
    if (status == SANE_STATUS_GOOD)
        return std::nullopt;
    return ScanError(sane::errorCase(status));
}

// A new page file of our own: never an existing file or a planted link.
std::optional<QString> writePage(const QImage& image, const QString& folder, const QString& documentName,
                                 quint64& nextFile)
{
    int fd = -1;
    QString path;
    // A taken name fails with EEXIST and the next number is tried, up to 1000 names. With
    // scan-1.png and scan-2.png present and nextFile at 1, the page becomes scan-3.png and
    // nextFile ends at 4.
    for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
        path = QStringLiteral("%1/%2-%3.png").arg(folder, documentName).arg(nextFile++);
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Another number would not cure other failures, such as a missing folder.
        if (fd < 0 && errno != EEXIST)
            return std::nullopt;
    }
    if (fd < 0)
        return std::nullopt;
    // A half-written page is removed, so a failure leaves no file behind.
    if (!sane::writePng(image, fd)) {
        ::unlink(QFile::encodeName(path).constData());
        return std::nullopt;
    }
    return path;
}

// Runs a whole scan on the worker and returns once it has ended. `result` stays empty on success.
// Pages are reported as they are written, so a failure on the third pass comes after two pages
// were already handed over.
void runScan(SaneWorker& worker, SaneScannerDevice::Session& session, const sane::ScanJob& job,
             const std::function<void(const QString&)>& pageWritten, std::optional<ScanError>& result)
{
    // Reached when a close was queued before this scan: m_open on the GUI side stays true until
    // the close is answered.
    if (!session.handle) {
        result = ScanError(ScanError::Case::notOpen);
        return;
    }
    {
        const std::lock_guard lock(session.cancelMutex);
        session.scanning = session.handle;
    }
    sane::OpenHandle handle(session.handle);
    ++worker.activeScans;
    sane::applyJob(handle, job);
    int pages = 0;
    // A flatbed leaves after one pass; a feeder goes on until it is empty, fails or is cancelled.
    for (int sheet = 0;; ++sheet) {
        if (session.cancelRequested)
            break;
        if (job.sheetOptions)
            for (const auto& [name, value] : job.sheetOptions(sheet))
                sane::setFromText(handle, name.constData(), value);
        SANE_Status status = handle.start();
        // An empty feeder ends a run; before the first sheet it is an error.
        if (status == SANE_STATUS_NO_DOCS && job.feeder && pages > 0)
            break;
        if (status != SANE_STATUS_GOOD) {
            result = errorFor(status);
            break;
        }
        QImage image = sane::readImage(handle, status);
        if (image.isNull()) {
            // A null image with a good status still has to be an error, because
            // errorFor(SANE_STATUS_GOOD) would report success.
            result = errorFor(status == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : status);
            break;
        }
        // A page read while a cancel came in may be cut short, so it is dropped unwritten.
        if (session.cancelRequested)
            break;
        // Read back from the device, which may have set another value than the job asked for.
        const double dpi = sane::number(handle, "resolution").value_or(double(job.resolution));
        if (dpi > 0) {
            // PNG stores dots per metre: 300 dpi / 0.0254 is 11811.02, rounded to 11811.
            const int dotsPerMeter = int(std::lround(dpi / 0.0254));
            image.setDotsPerMeterX(dotsPerMeter);
            image.setDotsPerMeterY(dotsPerMeter);
        }
        const std::optional<QString> path = writePage(image, job.folder, job.documentName, session.nextFile);
        if (!path) {
            result = ScanError(ScanError::Case::writeFailed);
            break;
        }
        ++pages;
        pageWritten(*path);
        if (!job.feeder)
            break;
    }
    // Ends the batch, or the frame a failure left open.
    sane_cancel(session.handle);
    {
        // Once this is cleared, cancel() no longer touches the handle, and a following task may
        // close it.
        const std::lock_guard lock(session.cancelMutex);
        session.scanning = nullptr;
    }
    --worker.activeScans;
    // Overrides whatever the loop left, since a cancelled SANE call also returns an error status.
    // A cancel that arrives after the last page still counts as cancelled.
    if (session.cancelRequested)
        result = ScanError(session.gone ? ScanError::Case::deviceGone : ScanError::Case::cancelled);
}

// Runs on the worker. Clearing the handle makes a second close harmless, as when markGone and then
// the destructor each post one.
void closeHandle(SaneScannerDevice::Session& session)
{
    if (session.handle)
        sane_close(session.handle);
    session.handle = nullptr;
}

} // namespace

SaneScannerDevice::SaneScannerDevice(std::shared_ptr<SaneWorker> worker, Info info, sane::SheetOptions sheetOptions)
    : m_worker(std::move(worker))
    , m_session(std::make_shared<Session>())
    , m_info(std::move(info))
    , m_sheetOptions(std::move(sheetOptions))
{
    m_session->name = m_info.name.toUtf8();
}

SaneScannerDevice::~SaneScannerDevice()
{
    // Without the cancel, the close would wait until a running scan had finished all its sheets.
    m_session->cancel();
    m_worker->post([session = m_session] { closeHandle(*session); });
}

std::optional<QString> SaneScannerDevice::displayName() const
{
    // With vendor and model both empty, the text is a single space, which trims to nothing and
    // gives way to SANE's name.
    const QString label = QStringLiteral("%1 %2").arg(m_info.vendor, m_info.model).trimmed();
    return label.isEmpty() ? m_info.name : label;
}

std::optional<ScannerDevice::Transport> SaneScannerDevice::transportType() const
{
    return sane::transportOf(m_info.name);
}

void SaneScannerDevice::requestOpenSession()
{
    // Only locked on the GUI thread, so a worker task never holds the last reference and never
    // destroys the device.
    std::weak_ptr<SaneScannerDevice> self = weak_from_this();
    if (m_gone) {
        // Even this immediate answer goes through the event queue, so the delegate is not called
        // from inside the request.
        SaneWorker::toGui([self] {
            if (const auto device = self.lock())
                device->opened(ScanError(ScanError::Case::deviceGone), {});
        });
        return;
    }
    m_worker->post([self, session = m_session] {
        std::optional<ScanError> error;
        sane::Capabilities capabilities;
        // With the session already open, the handle is kept and only the capabilities are read
        // again.
        if (!session->handle) {
            SANE_Handle handle = nullptr;
            const SANE_Status status = sane_open(session->name.constData(), &handle);
            error = errorFor(status);
            if (!error)
                session->handle = handle;
        }
        if (session->handle) {
            sane::OpenHandle handle(session->handle);
            capabilities = sane::readCapabilities(handle);
        }
        SaneWorker::toGui([self, error, capabilities] {
            if (const auto device = self.lock())
                device->opened(error, capabilities);
        });
    });
}

void SaneScannerDevice::requestCloseSession()
{
    // Closing always ends a running scan first, so that its end is reported.
    if (m_scanning)
        m_session->cancel();
    std::weak_ptr<SaneScannerDevice> self = weak_from_this();
    // Queued behind a running scan's task, so scanEnded reaches the delegate before closed does.
    m_worker->post([self, session = m_session] {
        closeHandle(*session);
        SaneWorker::toGui([self] {
            if (const auto device = self.lock())
                device->closed(std::nullopt);
        });
    });
}

QList<Type> SaneScannerDevice::availableFunctionalUnitTypes() const
{
    if (!m_open)
        return {};
    QList<Type> types;
    // Several sources can share a type, such as a one-sided and a duplex feeder, but each type is
    // listed once.
    for (const sane::Capabilities::Source& source : m_capabilities.sources)
        if (!types.contains(source.type))
            types.append(source.type);
    // A device without a recognised source counts as a flatbed, as in requestSelectFunctionalUnit.
    if (types.isEmpty())
        types.append(Type::flatbed);
    return types;
}

ScannerFunctionalUnit* SaneScannerDevice::selectedFunctionalUnit()
{
    if (!m_open || !m_selectedType)
        return nullptr;
    // Units are made on first use and kept, so their settings survive a change of type or a
    // reopened session.
    std::unique_ptr<Unit>& unit = m_units[*m_selectedType];
    if (!unit)
        unit = std::make_unique<Unit>(*m_selectedType, m_capabilities);
    return unit.get();
}

void SaneScannerDevice::requestSelectFunctionalUnit(Type type)
{
    std::weak_ptr<SaneScannerDevice> self = weak_from_this();
    m_worker->post([self, session = m_session, type] {
        std::optional<ScanError> error;
        sane::Capabilities capabilities;
        if (!session->handle) {
            error = ScanError(ScanError::Case::notOpen);
        } else {
            sane::OpenHandle handle(session->handle);
            capabilities = sane::readCapabilities(handle);
            if (capabilities.sources.isEmpty()) {
                if (type != Type::flatbed)
                    error = ScanError(ScanError::Case::unsupported);
            } else if (const std::optional<QString> value = sane::sourceValue(capabilities, type, false)) {
                error = errorFor(sane::setString(handle, "source", *value));
                // Read again because a new source can change other options, such as the bed size
                // or the resolutions.
                capabilities = sane::readCapabilities(handle);
            } else {
                error = ScanError(ScanError::Case::unsupported);
            }
        }
        SaneWorker::toGui([self, type, error, capabilities] {
            if (const auto device = self.lock())
                device->unitAnswered(type, error, capabilities);
        });
    });
}

void SaneScannerDevice::requestScan()
{
    if (m_scanning)
        return;
    // Set before the checks, so refusals take the same path as scans: scanEnded clears it, and
    // further requests are ignored until then.
    m_scanning = true;
    Unit* unit = static_cast<Unit*>(selectedFunctionalUnit());
    if (!unit) {
        answerScan(ScanError(m_gone ? ScanError::Case::deviceGone : ScanError::Case::notOpen));
        return;
    }
    // No private folder, no scan: pages must never land anywhere else.
    if (!ScanFolder::isPrivate(m_downloads)) {
        qCCritical(scannerLog, "scan refused: the page folder is missing or not private");
        answerScan(ScanError(ScanError::Case::folderUnavailable));
        return;
    }
    sane::ScanJob job;
    const bool feeder = unit->type() == Type::documentFeeder;
    sane::chooseSource(job, m_capabilities, unit->type(), feeder && unit->duplex && unit->supportsDuplexScanning());
    job.pixelType = unit->pixelType;
    job.depth = unit->depth;
    job.resolution = unit->resolution();
    job.areaMillimetres = unit->areaMillimetres;
    job.feeder = feeder;
    job.folder = m_downloads;
    job.documentName = m_documentName;
    job.sheetOptions = m_sheetOptions;
    // Must come before the post: clearing the flag on the worker would wipe out a cancel made
    // while the task was queued.
    m_session->cancelRequested = false;

    std::weak_ptr<SaneScannerDevice> self = weak_from_this();
    // The worker is captured as a plain pointer because a task holding its last shared_ptr would
    // make the worker thread join itself. The pointer stays valid, as ~SaneWorker waits for queued
    // tasks.
    m_worker->post([self, session = m_session, job, worker = m_worker.get()] {
        std::optional<ScanError> error;
        runScan(*worker, *session, job,
                [self](const QString& path) {
                    // If the device is destroyed before the page is announced, nobody will take
                    // the file, so it is deleted.
                    SaneWorker::toGui([self, path] {
                        if (const auto device = self.lock())
                            device->pageWritten(path);
                        else
                            QFile::remove(path);
                    });
                },
                error);
        SaneWorker::toGui([self, error] {
            if (const auto device = self.lock())
                device->scanEnded(error);
        });
    });
}

void SaneScannerDevice::cancelScan()
{
    // Returns at once; the end of the scan is reported later through scanEnded.
    if (m_scanning)
        m_session->cancel();
}

void SaneScannerDevice::markGone()
{
    if (m_gone)
        return;
    m_gone = true;
    // Set before cancel(), so that runScan, on seeing the cancel, reports deviceGone and not
    // cancelled.
    m_session->gone = true;
    if (m_scanning)
        m_session->cancel();
    m_open = false;
    m_worker->post([session = m_session] { closeHandle(*session); });
}

void SaneScannerDevice::answerScan(const std::optional<ScanError>& error)
{
    std::weak_ptr<SaneScannerDevice> self = weak_from_this();
    SaneWorker::toGui([self, error] {
        if (const auto device = self.lock())
            device->scanEnded(error);
    });
}

void SaneScannerDevice::apply(const sane::Capabilities& capabilities)
{
    // Assigned in place because the units hold a reference to this object.
    m_capabilities = capabilities;
}

void SaneScannerDevice::opened(const std::optional<ScanError>& error, const sane::Capabilities& capabilities)
{
    if (!error && !m_gone) {
        m_open = true;
        apply(capabilities);
        // Selection starts at the source the device is set to; one that is not recognised counts
        // as a flatbed.
        const std::optional<sane::Capabilities::Source> current = sane::classifySource(capabilities.currentSource);
        m_selectedType = current ? current->type : Type::flatbed;
    }
    // If the device went away while opening, a success is kept quiet but an error is still
    // reported.
    if (m_delegate && (!m_gone || error))
        m_delegate->deviceDidOpenSession(*this, error);
}

void SaneScannerDevice::closed(const std::optional<ScanError>& error)
{
    m_open = false;
    m_selectedType.reset();
    if (m_delegate && !m_gone)
        m_delegate->deviceDidCloseSession(*this, error);
}

void SaneScannerDevice::unitAnswered(Type type, const std::optional<ScanError>& error,
                                     const sane::Capabilities& capabilities)
{
    // An answer that arrives after the session has closed is dropped without a word to the
    // delegate.
    if (m_gone || !m_open)
        return;
    // A failed request can bring default capabilities, with resolution 0 and no sources; these
    // must not replace the known ones.
    if (capabilities.resolution > 0 || !capabilities.sources.isEmpty())
        apply(capabilities);
    if (!error)
        m_selectedType = type;
    // On an error the delegate gets the unit that was selected before.
    if (m_delegate)
        m_delegate->scannerDidSelectFunctionalUnit(*this, selectedFunctionalUnit(), error);
}

void SaneScannerDevice::pageWritten(const QString& path)
{
    if (m_delegate)
        m_delegate->scannerDidScanToFile(*this, path);
    else
        QFile::remove(path);
}

void SaneScannerDevice::scanEnded(const std::optional<ScanError>& error)
{
    // Cleared before the callback, so the delegate can request the next scan from inside it.
    m_scanning = false;
    if (m_delegate)
        m_delegate->scannerDidCompleteScan(*this, error);
}

} // namespace kestrovalen
