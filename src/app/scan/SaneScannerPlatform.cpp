/*
 * Keeps the list of scanners current by asking SANE again and again. start() calls poll(), which
 * has the worker list the devices; answered() compares the result with the known ones, tells the
 * delegate and schedules the next poll, so only one listing is under way at a time. After stop()
 * the timer is cancelled and a late listing is ignored. The data sits in a shared State, which
 * worker tasks hold weakly.
 */
#include "app/scan/SaneScannerPlatform.h"

#include "app/scan/SaneScannerDevice_p.h"
#include "app/scan/SaneWorker_p.h"
#include "app/scan/ScannerLog.h"

#include <QObject>

#include <sane/sane.h>

#include <vector>

namespace kestrovalen {

struct SaneScannerPlatform::State : std::enable_shared_from_this<State> {
    Scheduler* scheduler = nullptr;
    Options options;
    std::shared_ptr<SaneWorker> worker;
    Delegate* delegate = nullptr;
    // Context of the poll timer; lives and dies with the platform on the GUI thread.
    QObject context;
    bool browsing = false;
    bool polling = false;
    // Not reset by stop(), so the delegate hears of the first complete listing only once.
    bool enumerated = false;
    std::optional<Scheduler::Handle> nextPoll;
    std::vector<std::shared_ptr<SaneScannerDevice>> devices;

    void poll();
    void answered(const std::vector<SaneScannerDevice::Info>& listed);
    void schedulePoll();
    bool anyScanning() const;
};

bool SaneScannerPlatform::State::anyScanning() const
{
    // The worker's count also covers a scan whose device has already left the list; the device
    // flags below cover one that is queued but not started.
    if (worker->activeScans > 0)
        return true;
    return std::any_of(devices.cbegin(), devices.cend(), [](const auto& device) { return device->isScanning(); });
}

void SaneScannerPlatform::State::schedulePoll()
{
    if (!browsing || nextPoll)
        return;
    nextPoll = scheduler->after(options.pollInterval, &context, [this] {
        // Reset first, because poll() may call schedulePoll(), which does nothing while a timer is
        // set.
        nextPoll.reset();
        poll();
    });
}

void SaneScannerPlatform::State::poll()
{
    // After a quick stop and start, the listing still under way serves the new start as well.
    if (!browsing || polling)
        return;
    // Listing devices while one scans disturbs some backends; wait for the end.
    if (anyScanning()) {
        schedulePoll();
        return;
    }
    polling = true;
    std::weak_ptr<State> self = weak_from_this();
    worker->post([self] {
        const SANE_Device** list = nullptr;
        std::vector<SaneScannerDevice::Info> listed;
        // SANE_FALSE asks for network devices too, not only local ones.
        const SANE_Status status = sane_get_devices(&list, SANE_FALSE);
        if (status == SANE_STATUS_GOOD && list) {
            for (const SANE_Device** entry = list; *entry; ++entry) {
                const SANE_Device* device = *entry;
                if (!device->name)
                    continue;
                // Copied into strings here because SANE owns the list and may free it at the next
                // listing.
                listed.push_back({QString::fromUtf8(device->name), QString::fromUtf8(device->vendor ? device->vendor : ""),
                                  QString::fromUtf8(device->model ? device->model : "")});
            }
        } else {
            qCCritical(scannerLog, "listing devices failed: %s", sane_strstatus(status));
        }
        SaneWorker::toGui([self, listed = std::move(listed)] {
            if (const auto state = self.lock())
                state->answered(listed);
        });
    });
}

void SaneScannerPlatform::State::answered(const std::vector<SaneScannerDevice::Info>& listed)
{
    polling = false;
    if (!browsing)
        return;
    std::vector<std::shared_ptr<SaneScannerDevice>> removed;
    std::vector<std::shared_ptr<SaneScannerDevice>> added;
    // Devices no longer listed are marked gone before the delegate hears of it, so their sessions
    // are already ending by then.
    for (auto it = devices.begin(); it != devices.end();) {
        const QString name = *(*it)->name();
        const bool still = std::any_of(listed.cbegin(), listed.cend(), [&](const auto& info) { return info.name == name; });
        if (still) {
            ++it;
        } else {
            (*it)->markGone();
            removed.push_back(*it);
            it = devices.erase(it);
        }
    }
    for (const SaneScannerDevice::Info& info : listed) {
        // Looks at the devices added in this loop too, so a name listed twice gives one device.
        const bool known = std::any_of(devices.cbegin(), devices.cend(),
                                       [&](const auto& device) { return *device->name() == info.name; });
        if (known)
            continue;
        auto device = std::make_shared<SaneScannerDevice>(worker, info, options.sheetOptions);
        devices.push_back(device);
        added.push_back(device);
    }
    // The delegate may stop browsing from inside a callback; keep ourselves alive.
    const std::shared_ptr<State> keep = shared_from_this();
    // The list is complete before the first callback, so devices() is already right inside it. The
    // delegate is checked on each turn because a callback may clear it. The last argument says
    // whether more follow: for three devices it is true, true, false.
    for (size_t i = 0; i < removed.size() && delegate; ++i)
        delegate->browserDidRemoveDevice(removed[i], i + 1 < removed.size());
    for (size_t i = 0; i < added.size() && delegate; ++i)
        delegate->browserDidAddDevice(added[i], i + 1 < added.size());
    // Sent after the added devices, and also when the first listing is empty.
    if (!enumerated) {
        enumerated = true;
        if (delegate)
            delegate->browserDidEnumerateLocalDevices();
    }
    // Does nothing if a callback has stopped browsing.
    schedulePoll();
}

SaneScannerPlatform::SaneScannerPlatform(Scheduler& scheduler)
    : SaneScannerPlatform(scheduler, Options {})
{
}

SaneScannerPlatform::SaneScannerPlatform(Scheduler& scheduler, Options options)
    : m_state(std::make_shared<State>())
{
    // Kept as a pointer, so the scheduler must outlive the platform.
    m_state->scheduler = &scheduler;
    m_state->options = std::move(options);
    m_state->worker = SaneWorker::shared();
}

SaneScannerPlatform::~SaneScannerPlatform()
{
    stop();
    // answered() may still be running and holding the State; a null delegate ends its callbacks.
    m_state->delegate = nullptr;
}

void SaneScannerPlatform::setDelegate(Delegate* delegate)
{
    m_state->delegate = delegate;
}

bool SaneScannerPlatform::isBrowsing() const
{
    return m_state->browsing;
}

void SaneScannerPlatform::start()
{
    if (m_state->browsing)
        return;
    m_state->browsing = true;
    m_state->poll();
}

void SaneScannerPlatform::stop()
{
    // Known devices stay in the list, and their sessions go on.
    m_state->browsing = false;
    if (m_state->nextPoll)
        m_state->scheduler->cancel(*m_state->nextPoll);
    m_state->nextPoll.reset();
}

QList<std::shared_ptr<ScannerDevice>> SaneScannerPlatform::devices() const
{
    QList<std::shared_ptr<ScannerDevice>> list;
    for (const auto& device : m_state->devices)
        list.append(device);
    return list;
}

} // namespace kestrovalen
