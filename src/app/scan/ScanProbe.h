#pragma once

#include "app/scan/ScannerController.h"

#include <QObject>

#include <functional>
#include <memory>

namespace kestrovalen {

// A diagnostic run of a scanner controller of its own, on a fixed timeline,
// logged under "kestrovalen.scanner". With `reopen` it repeats what closing
// and reopening the scan sheet does (at once, and after the idle close);
// without, it switches the source once when the scanner has a feeder.
class ScanProbe final : public QObject {
    Q_OBJECT

public:
    ScanProbe(bool reopen, ScannerController::Services services, QObject* parent = nullptr);

    // Starts the controller and the timeline; `finished` follows the final log line.
    void start();
    ScannerController& controller() { return *m_controller; }
    // The final log line's text for the controller's state now.
    QString summary() const;

Q_SIGNALS:
    void finished();

private:
    void step(std::chrono::seconds after, std::function<void()> action);

    bool m_reopen;
    Scheduler* m_scheduler;
    ScannerController* m_controller;
    std::chrono::seconds m_at {0};
};

// `kestrovalen --scan-probe [--scan-probe-reopen]`: runs the probe on SANE in
// real time and ends the process with status 0 a second after its final log line.
void runScanProbe(bool reopen);

} // namespace kestrovalen
