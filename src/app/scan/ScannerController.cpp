/*
 * Keeps one selected scanner connected and asks it for scans, announcing state changes through
 * signals. Selecting, starting and reconnecting all lead to openSession(), which waits out a pause
 * after the last close, sends the request and arms a watchdog; if no answer comes, closeSession()
 * and retry() run, and the next attempt follows after a growing delay until the limit is passed.
 * These steps share the session state, the attempt count and optional timers, where a set timer
 * means its step is still pending. Page files live in a private folder made at construction,
 * remade before a scan if needed, and removed by stop() or the destructor.
 */
#include "app/scan/ScannerController.h"

#include "app/platform/Clock.h"
#include "app/scan/SaneScannerPlatform.h"
#include "app/scan/ScanFolder.h"
#include "app/scan/ScannerLog.h"
#include "kit/reader/Reader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSettings>
#include <QUuid>


namespace kestrovalen {

namespace {

const QString kSourceKey = QStringLiteral("scan.source");

} // namespace

// Browser, scheduler and clock must be supplied; settings and page processing have fallbacks.
// Browsing does not begin here but in start().
ScannerController::ScannerController(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_settings(m_services.settings)
{
    Q_ASSERT(m_services.browser && m_services.scheduler && m_services.clock);
    // The fallback is a child of the controller and is deleted with it; settings passed in are not
    // deleted here.
    if (!m_settings)
        m_settings = new QSettings(this);
    if (!m_services.processPage)
        // The scanner's file is decoded and recognised in a reader process, like any file from outside.
        m_services.processPage = [](const QByteArray& file, double dpi) { return Reader::scan(file, dpi, ReaderLimits {}); };
    m_status = QStringLiteral("Suche Scanner …");
    // A missing or unknown stored value gives the flatbed.
    m_source = m_settings->value(kSourceKey).toString() == QLatin1String("feeder") ? Source::feeder : Source::flatbed;
    // The path can be empty when no folder could be made; scan() then tries again through
    // ensureDownloadsFolder().
    m_downloads = ScanFolder::create(m_services.temporaryRoot);
    m_services.browser->setDelegate(this);
}

ScannerController::~ScannerController()
{
    // The devices are shared and can outlive the controller, so each must drop its pointer to it
    // before it is gone.
    m_services.browser->setDelegate(nullptr);
    for (const DevicePtr& device : std::as_const(m_scanners))
        device->setDelegate(nullptr);
    // The selected device is held by its own pointer and need not be in the list.
    if (m_selected)
        m_selected->setDelegate(nullptr);
    // Page files are private: leave no folder of them behind.
    if (!m_downloads.isEmpty())
        QDir(m_downloads).removeRecursively();
}

ScannerController& ScannerController::shared()
{
    // The application object owns the controller. When it deletes it, the QPointer turns null
    // instead of dangling. Scheduler and clock are static because the services hold only their
    // addresses.
    static QPointer<ScannerController> instance;
    if (!instance) {
        static TimerScheduler scheduler;
        static SystemClock clock;
        Services services;
        services.browser = std::make_unique<SaneScannerPlatform>(scheduler);
        services.scheduler = &scheduler;
        services.clock = &clock;
        instance = new ScannerController(std::move(services), QCoreApplication::instance());
    }
    return *instance;
}

// The text is also what setSource() stores, and the constructor compares it with "feeder", so
// changing it would lose saved choices.
QString ScannerController::rawValue(Source source)
{
    return source == Source::feeder ? QStringLiteral("feeder") : QStringLiteral("flatbed");
}

QString ScannerController::rawValue(ColorMode mode)
{
    return mode == ColorMode::gray ? QStringLiteral("gray") : QStringLiteral("color");
}

QString ScannerController::sessionName(Session session)
{
    switch (session) {
    case Session::closed:
        return QStringLiteral("closed");
    case Session::opening:
        return QStringLiteral("opening");
    case Session::open:
        return QStringLiteral("open");
    }
    // Without a default case the compiler can warn when a new Session value is not handled above.
    return {};
}

// The same object or an equal name counts as a match. A device whose name() gives no value matches
// only itself.
bool ScannerController::sameScanner(const ScannerDevice* first, const ScannerDevice& second)
{
    if (!first)
        return false;
    if (first == &second)
        return true;
    const std::optional<QString> name = first->name();
    if (!name)
        return false;
    const std::optional<QString> other = second.name();
    return other && *other == *name;
}

// MARK: settings

void ScannerController::setSource(Source source)
{
    if (source == m_source)
        return;
    m_source = source;
    m_settings->setValue(kSourceKey, rawValue(source));
    Q_EMIT sourceChanged();
    // Requests made for the previous source must not count towards the new one.
    m_unitRequests = 0;
    selectUnit();
}

void ScannerController::setColorMode(ColorMode mode)
{
    if (mode == m_colorMode)
        return;
    m_colorMode = mode;
    Q_EMIT colorModeChanged();
}

void ScannerController::setResolution(qint64 dpi)
{
    if (dpi == m_resolution)
        return;
    m_resolution = dpi;
    Q_EMIT resolutionChanged();
}

void ScannerController::setDuplex(bool duplex)
{
    if (duplex == m_duplex)
        return;
    m_duplex = duplex;
    Q_EMIT duplexChanged();
}

// Unlike the other setters this one emits even when the list is unchanged.
void ScannerController::setPages(QList<ScanPage> pages)
{
    m_pages = std::move(pages);
    Q_EMIT pagesChanged();
}

// MARK: operations

void ScannerController::start()
{
    m_stopped = false;
    // Coming back before the idle delay has run out keeps the session that suspend() left open.
    cancel(m_idleTask);
    if (!m_services.browser->isBrowsing())
        m_services.browser->start();
    // A pending retry timer opens the session by itself, so a second attempt must not start beside
    // it.
    if (!m_selected || m_session != Session::closed || m_retryTask)
        return;
    // After giving up, the attempt count is still above the limit. reconnect() resets it; a plain
    // openSession() would give up again at the first failure.
    if (m_connectionFailed)
        reconnect();
    else
        openSession();
}

// Drops pages and errors at once but keeps the session open for the idle delay, so that a quick
// return needs no new connection.
void ScannerController::suspend()
{
    if (m_isScanning && m_selected) {
        m_selected->cancelScan();
        m_dropIncoming = true;
    }
    discardPipeline();
    setPages({});
    setProcessing(0);
    setLastError(std::nullopt);
    clearDownloads();
    cancel(m_idleTask);
    m_idleTask = schedule(idleDelay, [this] {
        m_idleTask.reset();
        qCInfo(scannerLog, "idle, closing session");
        closeSession();
        setStatus(QStringLiteral("Bereit zum Verbinden"));
    });
}

void ScannerController::stop()
{
    // Set first, so that whatever the closing below sets off finds openSession() and retry()
    // already barred.
    m_stopped = true;
    cancel(m_idleTask);
    cancel(m_lostTask);
    cancel(m_retryTask);
    cancel(m_watchdog);
    m_services.browser->stop();
    if (m_isScanning && m_selected) {
        m_selected->cancelScan();
        m_dropIncoming = true;
    }
    closeSession();
    discardPipeline();
    if (!m_downloads.isEmpty())
        QDir(m_downloads).removeRecursively();
    // The empty path tells the destructor that no folder is left to remove.
    m_downloads.clear();
}

void ScannerController::select(const DevicePtr& device)
{
    if (!device)
        return;
    // Choosing the current device again acts as a reconnect, unless it is ready.
    if (m_selected && m_selected == device) {
        if (!m_isReady)
            reconnect();
        return;
    }
    // Must come before setSelected(), because it closes whatever m_selected points to. It also
    // sets the time of the last close, so the new device waits out the pause too.
    closeSession();
    cancel(m_lostTask);
    setSelected(device);
    setAvailableSources({});
    prepare(*device);
    m_attempts = 0;
    openSession();
}

void ScannerController::reconnect()
{
    if (!m_selected || m_isScanning)
        return;
    qCInfo(scannerLog, "reconnect requested");
    // Also cancels a waiting retry, so a requested reconnect does not sit out its delay; only the
    // pause after a close still applies.
    closeSession();
    m_attempts = 0;
    openSession();
}

void ScannerController::scan()
{
    if (!m_selected || !m_isReady || m_isScanning)
        return;
    if (!ensureDownloadsFolder()) {
        qCCritical(scannerLog, "scan not started: no private folder for the pages");
        setLastError(ScanError::messageFor(ScanError::Case::folderUnavailable));
        return;
    }
    if (ScannerFunctionalUnit* unit = m_selected->selectedFunctionalUnit())
        configure(*unit);
    setLastError(std::nullopt);
    m_pagesThisRun = 0;
    m_dropIncoming = false;
    // The state is complete before the request goes out, so a device answering during the call
    // already finds it.
    setScanning(true);
    setStatus(m_source == Source::feeder ? QStringLiteral("Zieht Blätter ein …") : QStringLiteral("Scanne …"));
    qCInfo(scannerLog, "scan from %s", qUtf8Printable(rawValue(m_source)));
    m_selected->requestScan();
}

// MARK: session life cycle

void ScannerController::openSession()
{
    if (m_stopped || !m_selected || m_session != Session::closed)
        return;
    cancel(m_retryTask);
    if (m_lastClosed.isValid()) {
        // A clock set back would give a negative time; taken as 0, it keeps the wait from
        // exceeding the pause. With a pause of 3000 ms and 1200 ms elapsed, the wait is 1800 ms.
        const qint64 elapsed = std::max<qint64>(0, m_lastClosed.msecsTo(m_services.clock->now()));
        const qint64 pause = std::chrono::milliseconds(closePause).count();
        if (elapsed < pause) {
            const qint64 wait = pause - elapsed;
            qCInfo(scannerLog, "waiting %f s after the last close", double(wait) / 1000.0);
            setStatus(QStringLiteral("Verbinde mit %1 …").arg(deviceName()));
            // The wait uses the retry timer, so start() and retry() see an attempt as pending and
            // leave it alone.
            m_retryTask = schedule(std::chrono::milliseconds(wait), [this] {
                m_retryTask.reset();
                openSession();
            });
            return;
        }
    }
    m_session = Session::opening;
    m_unitRequests = 0;
    setReady(false);
    setConnectionFailed(false);
    // m_attempts counts failures, so after one failure the status names attempt 2.
    setStatus(m_attempts > 0 ? QStringLiteral("Verbinde erneut (Versuch %1) …").arg(m_attempts + 1)
                             : QStringLiteral("Verbinde mit %1 …").arg(deviceName()));
    qCInfo(scannerLog, "open session: %s, attempt %lld", qUtf8Printable(logName(m_selected.get())), m_attempts + 1);
    m_selected->requestOpenSession();
    armWatchdog();
}

void ScannerController::closeSession()
{
    // The timers go even when the session is already closed; callers rely on this to drop a
    // pending attempt.
    cancel(m_retryTask);
    cancel(m_watchdog);
    if (!m_selected || m_session == Session::closed)
        return;
    ++m_closesPending;
    // Counts as closed at once, without waiting for the device, so openSession() may follow
    // directly; m_closesPending keeps track of the outstanding confirmation.
    m_session = Session::closed;
    setReady(false);
    m_lastClosed = m_services.clock->now();
    m_selected->requestCloseSession();
}

void ScannerController::retry(const QString& reason)
{
    // While a retry is pending, further failure reports neither raise the count nor shorten the
    // delay.
    if (m_stopped || !m_selected || m_retryTask)
        return;
    ++m_attempts;
    if (m_attempts > retryLimit) {
        qCCritical(scannerLog, "giving up after %lld attempts: %s", m_attempts, qUtf8Printable(reason));
        setConnectionFailed(true);
        setStatus(reason);
        setLastError(reason
                     + QStringLiteral(". Ist er eingeschaltet und wach? Drück einmal eine Taste am Scanner und "
                                      "verbinde dann neu."));
        return;
    }
    // Doubles with each failure: 1 s after the first, 2 s after the second, 1 << 2 = 4 s after the
    // third.
    const qint64 delay = qint64(1) << (m_attempts - 1);
    setStatus(QStringLiteral("%1. Neuer Versuch in %2 s …").arg(reason).arg(delay));
    qCInfo(scannerLog, "retry in %lld s: %s", delay, qUtf8Printable(reason));
    m_retryTask = schedule(std::chrono::seconds(delay), [this] {
        m_retryTask.reset();
        openSession();
    });
}

void ScannerController::armWatchdog()
{
    cancel(m_watchdog);
    m_watchdog = schedule(watchdogDelay, [this] {
        m_watchdog.reset();
        if (m_isReady || m_stopped)
            return;
        qCCritical(scannerLog, "no answer in 15 s, session %s", qUtf8Printable(sessionName(m_session)));
        // Closing first is required: openSession() refuses any session that is not closed, and
        // retry() does nothing while a retry timer is set.
        closeSession();
        retry(QStringLiteral("Der Scanner antwortet nicht"));
    });
}

// MARK: helpers

ScannerController::Timer ScannerController::schedule(std::chrono::milliseconds delay, std::function<void()> fn)
{
    return m_services.scheduler->after(delay, this, std::move(fn));
}

// Takes the timer by reference and leaves it empty, since a set timer is read as a pending step.
// Timers that fire reset themselves for the same reason.
void ScannerController::cancel(Timer& timer)
{
    if (timer)
        m_services.scheduler->cancel(*timer);
    timer.reset();
}

QString ScannerController::deviceName() const
{
    const std::optional<QString> name = m_selected ? m_selected->displayName() : std::nullopt;
    return name && !name->isEmpty() ? *name : QStringLiteral("Scanner");
}

QString ScannerController::logName(const ScannerDevice* device) const
{
    const std::optional<QString> name = device ? device->name() : std::nullopt;
    return name ? *name : QStringLiteral("?");
}

QString ScannerController::unitText(Source source)
{
    return source == Source::feeder ? QStringLiteral("Einzug") : QStringLiteral("Flachbett");
}

// As in the setters below, equal values are ignored and the new value is stored before the signal,
// so slots read the current state.
void ScannerController::setStatus(const QString& status)
{
    if (status == m_status)
        return;
    m_status = status;
    Q_EMIT statusChanged();
}

void ScannerController::setReady(bool ready)
{
    if (ready == m_isReady)
        return;
    m_isReady = ready;
    Q_EMIT isReadyChanged();
}

void ScannerController::setScanning(bool scanning)
{
    if (scanning == m_isScanning)
        return;
    m_isScanning = scanning;
    Q_EMIT isScanningChanged();
}

void ScannerController::setAvailableSources(QList<Source> sources)
{
    if (sources == m_availableSources)
        return;
    m_availableSources = std::move(sources);
    Q_EMIT availableSourcesChanged();
}

void ScannerController::setSupportsDuplex(bool supports)
{
    if (supports == m_supportsDuplex)
        return;
    m_supportsDuplex = supports;
    Q_EMIT supportsDuplexChanged();
}

void ScannerController::setProcessing(qint64 processing)
{
    if (processing == m_processing)
        return;
    m_processing = processing;
    Q_EMIT processingChanged();
}

void ScannerController::setLastError(std::optional<QString> error)
{
    if (error == m_lastError)
        return;
    m_lastError = std::move(error);
    Q_EMIT lastErrorChanged();
}

void ScannerController::setConnectionFailed(bool failed)
{
    if (failed == m_connectionFailed)
        return;
    m_connectionFailed = failed;
    Q_EMIT connectionFailedChanged();
}

void ScannerController::setSelected(DevicePtr device)
{
    if (device == m_selected)
        return;
    m_selected = std::move(device);
    // Confirmations of closes sent to another device do not count.
    m_closesPending = 0;
    Q_EMIT selectedChanged();
}

bool ScannerController::ensureDownloadsFolder()
{
    if (ScanFolder::isPrivate(m_downloads))
        return true;
    // A new folder has a new path, which the selected device must be told before it delivers
    // pages.
    m_downloads = ScanFolder::create(m_services.temporaryRoot);
    if (m_downloads.isEmpty())
        return false;
    if (m_selected)
        m_selected->setDownloadsDirectory(m_downloads);
    return true;
}

void ScannerController::clearDownloads()
{
    // An empty path would make QDir mean the current directory, and its contents would be deleted.
    if (m_downloads.isEmpty())
        return;
    QDir folder(m_downloads);
    const QStringList entries = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        const QString path = folder.filePath(entry);
        // Removing as a file fails for a directory, which is then removed with its contents.
        // Trying the file first deletes a symbolic link itself and not what it points to.
        if (!QFile::remove(path))
            QDir(path).removeRecursively();
    }
}

} // namespace kestrovalen
