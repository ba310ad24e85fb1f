// The controller's answers to the browser's and the scanners' events.
#include "app/scan/ScannerController.h"

#include "app/scan/ScannerLog.h"

#include <QStringList>

namespace kestrovalen {

namespace {

// Turns what the browser and the scanners report into session state, status lines and timers. A
// session that opens leads to the choice of a unit, and the wanted unit makes the controller
// ready; a failed open or an unrequested close goes to retry() instead. A selected scanner that
// disappears keeps its place for a grace period, so that adopt() can swap in the new object when
// it is announced again. Session, unit and availability answers count only when they come from the
// selected device.
QString errorText(const std::optional<ScanError>& error)
{
    return error ? QString::fromLatin1(ScanError::nameOf(error->errorCase())) : QStringLiteral("none");
}

} // namespace

void ScannerController::browserDidAddDevice(const DevicePtr& device, bool moreComing)
{
    Q_UNUSED(moreComing);
    if (!device)
        return;
    qCInfo(scannerLog, "browser added: %s", qUtf8Printable(logName(device.get())));
    if (m_scanners.contains(device))
        return;
    // The new object takes over the old entry's position, so a scanner announced again does not
    // appear twice in the list.
    const auto same = std::find_if(m_scanners.begin(), m_scanners.end(),
                                   [&](const DevicePtr& entry) { return sameScanner(entry.get(), *device); });
    if (same != m_scanners.end())
        *same = device;
    else
        m_scanners.append(device);
    Q_EMIT scannersChanged();

    // During the grace period m_selected still holds the vanished object, which is what lets the
    // returning scanner be recognised here.
    if (m_selected && m_selected != device && sameScanner(m_selected.get(), *device)) {
        adopt(device);
        return;
    }
    if (!m_selected)
        select(device);
}

// Continues with the new object without touching m_attempts, so a scanner that keeps dropping out
// does not win a fresh set of retries by returning.
void ScannerController::adopt(const DevicePtr& device)
{
    qCInfo(scannerLog, "same scanner is back, attempts so far: %lld", m_attempts);
    cancel(m_lostTask);
    setSelected(device);
    prepare(*device);
    // No close request: the old object is gone.
    m_session = Session::closed;
    setReady(false);
    if (!m_retryTask)
        retry(QStringLiteral("Verbindung kurz unterbrochen"));
}

// The selected scanner stays in m_scanners and m_selected until graceEnded(); any other scanner
// leaves the list at once.
void ScannerController::browserDidRemoveDevice(const DevicePtr& device, bool moreGoing)
{
    Q_UNUSED(moreGoing);
    if (!device)
        return;
    qCInfo(scannerLog, "browser removed: %s", qUtf8Printable(logName(device.get())));
    if (m_selected && m_selected == device) {
        cancel(m_watchdog);
        m_session = Session::closed;
        setReady(false);
        setScanning(false);
        setStatus(QStringLiteral("Scanner kurz nicht erreichbar …"));
        cancel(m_lostTask);
        // The lambda holds its own reference to the device, so the identity check in graceEnded()
        // cannot match a new object at a reused address.
        m_lostTask = schedule(graceDelay, [this, device] {
            m_lostTask.reset();
            graceEnded(device);
        });
        return;
    }
    if (m_scanners.removeAll(device) > 0)
        Q_EMIT scannersChanged();
}

void ScannerController::graceEnded(const DevicePtr& device)
{
    // Another scanner may have been selected while the timer ran; its session must stay untouched.
    if (m_selected != device)
        return;
    qCInfo(scannerLog, "scanner gone for good");
    cancel(m_retryTask);
    if (m_scanners.removeAll(device) > 0)
        Q_EMIT scannersChanged();
    setSelected(nullptr);
    setAvailableSources({});
    // The text depends on the list after the removal: with two scanners known, one is left, so it
    // reads "Scanner getrennt" and the remaining one is selected next.
    setStatus(m_scanners.isEmpty() ? QStringLiteral("Kein Scanner gefunden") : QStringLiteral("Scanner getrennt"));
    if (!m_scanners.isEmpty())
        select(m_scanners.first());
}

void ScannerController::browserDidEnumerateLocalDevices()
{
    if (m_scanners.isEmpty())
        setStatus(QStringLiteral("Kein Scanner gefunden. Ist er eingeschaltet und im selben Netz?"));
}

// Only logged, because the state change and the grace period hang on the browser's removal event.
void ScannerController::deviceDidRemove(ScannerDevice& device)
{
    Q_UNUSED(device);
    qCInfo(scannerLog, "device removed itself");
}

void ScannerController::deviceDidEncounterError(ScannerDevice& device, const ScanError& error)
{
    Q_UNUSED(device);
    qCCritical(scannerLog, "device error: %s", ScanError::nameOf(error.errorCase()));
}

void ScannerController::deviceDidOpenSession(ScannerDevice& device, const std::optional<ScanError>& error)
{
    qCInfo(scannerLog, "session opened, error: %s", qUtf8Printable(errorText(error)));
    // An answer that arrives after the attempt was ended, or from a replaced object, must not
    // reopen the session state.
    if (m_selected.get() != &device || m_session != Session::opening)
        return;
    if (error) {
        m_session = Session::closed;
        cancel(m_watchdog);
        retry(error->errorCase() == ScanError::Case::inUse
                  ? QStringLiteral("Der Scanner wird gerade von einem anderen Programm benutzt")
                  : QStringLiteral("Verbindung fehlgeschlagen"));
        return;
    }
    // Must be set before updateSources(), because selectUnit() does nothing unless the session is
    // open. The watchdog is not cancelled here; unitSelected() does that once the unit is right.
    m_session = Session::open;
    setStatus(QStringLiteral("Frage Scanner ab …"));
    updateSources(device);
}

void ScannerController::deviceDidCloseSession(ScannerDevice& device, const std::optional<ScanError>& error)
{
    qCInfo(scannerLog, "session closed, error: %s, requested: %s", qUtf8Printable(errorText(error)),
           m_closesPending > 0 ? "true" : "false");
    if (m_selected.get() != &device)
        return;
    // With two requests outstanding, the first two confirmations only count down from 2 to 0; a
    // third would be taken as the scanner closing by itself and start a retry.
    if (m_closesPending > 0) {
        --m_closesPending;
        return;
    }
    m_session = Session::closed;
    setReady(false);
    setScanning(false);
    retry(QStringLiteral("Verbindung zum Scanner verloren"));
}

void ScannerController::scannerDidSelectFunctionalUnit(ScannerDevice& device, ScannerFunctionalUnit* unit,
                                                       const std::optional<ScanError>& error)
{
    QStringList types;
    for (const ScannerFunctionalUnit::Type type : device.availableFunctionalUnitTypes())
        types.append(QString::number(quint32(type)));
    qCInfo(scannerLog, "unit selected: %u, units: [%s], error: %s", unit ? quint32(unit->type()) : 0u,
           qUtf8Printable(types.join(QStringLiteral(", "))), qUtf8Printable(errorText(error)));
    if (m_selected.get() != &device || m_session != Session::open)
        return;
    if (error) {
        if (error->errorCase() == ScanError::Case::invalid)
            return;
        // Not ready, watchdog still armed: it ends this attempt in 15 s.
        setLastError(error->message());
        setStatus(QStringLiteral("%1 nicht verfügbar").arg(unitText(m_source)));
        return;
    }
    updateSources(device);
    // Worked out after updateSources(), which may have switched m_source to a source the scanner
    // really has.
    const auto wanted = m_source == Source::feeder ? ScannerFunctionalUnit::Type::documentFeeder
                                                   : ScannerFunctionalUnit::Type::flatbed;
    // Selection and session are checked again because updateSources() emits signals whose
    // receivers may change both. A different unit needs nothing here, as updateSources() has
    // already led to a new request or to giving up.
    if (unit && unit->type() == wanted && m_selected.get() == &device && m_session == Session::open)
        unitSelected(*unit);
}

void ScannerController::scannerDidBecomeAvailable(ScannerDevice& device)
{
    qCInfo(scannerLog, "became available, ready: %s, session: %s", m_isReady ? "true" : "false",
           qUtf8Printable(sessionName(m_session)));
    // A waiting retry keeps its turn, so this event cannot start a second attempt beside it.
    if (m_selected.get() != &device || m_session != Session::closed || m_retryTask || m_isReady)
        return;
    // One immediate attempt and one retry before giving up again.
    if (m_connectionFailed)
        m_attempts = 4;
    openSession();
}

void ScannerController::scannerDidScanToFile(ScannerDevice& device, const QString& path)
{
    Q_UNUSED(device);
    received(path);
}

void ScannerController::scannerDidCompleteScan(ScannerDevice& device, const std::optional<ScanError>& error)
{
    Q_UNUSED(device);
    qCInfo(scannerLog, "scan complete, pages: %lld, error: %s", m_pagesThisRun, qUtf8Printable(errorText(error)));
    setScanning(false);
    // A session that went away during the scan keeps its own status line.
    if (m_isReady)
        setStatus(QStringLiteral("Bereit"));
    if (!error || error->errorCase() == ScanError::Case::cancelled)
        return;
    // Only an empty feeder ends a feeder run normally; a jam, an open cover
    // or a broken transfer after some pages is still a failure.
    if (m_source == Source::feeder && error->errorCase() == ScanError::Case::noDocuments) {
        // Counts files received, not pages read. After 12 sheets the empty feeder is the normal
        // end and "Bereit" stays; after 0 the user gets the hint.
        if (m_pagesThisRun == 0)
            setLastError(QStringLiteral("Im Einzug liegt kein Papier. Lege die Blätter ein und scanne noch einmal."));
        return;
    }
    // Also reached by an empty-feeder error while the flatbed is the source; the status replaces
    // the "Bereit" set above.
    setLastError(error->message());
    setStatus(QStringLiteral("Scan fehlgeschlagen"));
}

} // namespace kestrovalen
