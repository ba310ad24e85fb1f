/*
 * Drives a scanner controller through a fixed script of delayed steps and logs the state it ends
 * in. start() starts the controller and then books the whole script at once, and the last step
 * emits finished, on which runScanProbe ends the process. The scheduler and clock there are static
 * because the controller goes on using them after the function has returned.
 */
#include "app/scan/ScanProbe.h"

#include "app/platform/Clock.h"
#include "app/scan/SaneScannerPlatform.h"
#include "app/scan/ScannerLog.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace kestrovalen {

namespace {

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// m_scheduler is declared before m_controller, so it is read from the services before they are
// moved on.
ScanProbe::ScanProbe(bool reopen, ScannerController::Services services, QObject* parent)
    : QObject(parent)
    , m_reopen(reopen)
    , m_scheduler(services.scheduler)
    , m_controller(new ScannerController(std::move(services), this))
{
}

QString ScanProbe::summary() const
{
    QStringList sources;
    for (const ScannerController::Source source : m_controller->availableSources())
        sources.append(QLatin1Char('"') + ScannerController::rawValue(source) + QLatin1Char('"'));
    // One call with all three texts replaces the markers in a single pass, so a "%1" inside the
    // status would stay as it is.
    return QStringLiteral("probe done: ready %1, sources [%2], status %3")
        .arg(QLatin1String(boolText(m_controller->isReady())), sources.join(QStringLiteral(", ")),
             m_controller->status());
}

void ScanProbe::step(std::chrono::seconds after, std::function<void()> action)
{
    // Each step waits from the one before, as the sheet's own life would.
    m_at += after;
    // The delay counts from start(), as all steps are booked there. With reopening, 6, 4, 125 and
    // 15 seconds become 6, 10, 135 and 150, and finished follows at 151.
    m_scheduler->after(m_at, this, std::move(action));
}

void ScanProbe::start()
{
    m_controller->start();
    // The summary is taken before stop(), so it describes the controller while it still runs.
    const auto finalStep = [this] {
        qCInfo(scannerLog, "%s", qUtf8Printable(summary()));
        m_controller->stop();
    };
    if (m_reopen) {
        step(std::chrono::seconds(6), [this] {
            qCInfo(scannerLog, "probe: sheet closed and reopened");
            m_controller->suspend();
            m_controller->start();
        });
        step(std::chrono::seconds(4), [this] {
            qCInfo(scannerLog, "probe: ready after reopen: %s", boolText(m_controller->isReady()));
            m_controller->suspend();
        });
        // Past the controller's idle close, so the session has ended.
        step(std::chrono::seconds(125), [this] {
            qCInfo(scannerLog, "probe: reopen after idle close");
            m_controller->start();
        });
        step(std::chrono::seconds(15), finalStep);
    } else {
        step(std::chrono::seconds(20), [this] {
            if (m_controller->availableSources().contains(ScannerController::Source::feeder))
                m_controller->setSource(m_controller->source() == ScannerController::Source::feeder
                                            ? ScannerController::Source::flatbed
                                            : ScannerController::Source::feeder);
        });
        step(std::chrono::seconds(20), finalStep);
    }
    step(std::chrono::seconds(1), [this] { Q_EMIT finished(); });
}

void runScanProbe(bool reopen)
{
    static TimerScheduler scheduler;
    static SystemClock clock;
    ScannerController::Services services;
    services.browser = std::make_unique<SaneScannerPlatform>(scheduler);
    services.scheduler = &scheduler;
    services.clock = &clock;
    // The probe lives until the process ends; a probe started before is released.
    static std::unique_ptr<ScanProbe> probe;
    // Replacing an earlier probe deletes its controller as well, which is its child object.
    probe = std::make_unique<ScanProbe>(reopen, std::move(services));
    QObject::connect(probe.get(), &ScanProbe::finished, [] {
        // _Exit does not flush stdio buffers, so log lines still held there would be lost without
        // this.
        std::fflush(nullptr);
        // Directly, without the application's normal shutdown.
        std::_Exit(0);
    });
    // The application may end first (a screenshot series): the probe goes while it still has its event loop.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] {
        // release() empties the pointer, so neither the static's destructor nor a further
        // aboutToQuit handler deletes the probe again.
        if (probe)
            probe.release()->deleteLater();
    });
    probe->start();
}

} // namespace kestrovalen
