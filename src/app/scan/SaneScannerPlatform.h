#pragma once

#include "app/platform/Scheduler.h"
#include "app/scan/ScannerBrowser.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace kestrovalen {

// The scanner platform on SANE: USB scanners and, through SANE's network
// backends, network ones. Discovery polls the device list (not while a scan
// runs) and reports what came and went by device name; one worker thread
// makes every SANE call of the process.
class SaneScannerPlatform final : public ScannerBrowser {
public:
    struct Options {
        std::chrono::milliseconds pollInterval {3000};
        // Test seam: option values, as text, set before sheet n (from 0) of
        // every scan; runs on the worker thread.
        std::function<QList<std::pair<QByteArray, QByteArray>>(int sheet)> sheetOptions;
    };

    explicit SaneScannerPlatform(Scheduler& scheduler);
    SaneScannerPlatform(Scheduler& scheduler, Options options);
    ~SaneScannerPlatform() override;

    void setDelegate(Delegate* delegate) override;
    bool isBrowsing() const override;
    void start() override;
    void stop() override;

    // The devices of the last listing, in the order they were found.
    QList<std::shared_ptr<ScannerDevice>> devices() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace kestrovalen
