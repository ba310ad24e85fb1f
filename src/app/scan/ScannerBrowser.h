#pragma once

#include "app/scan/ScannerDevice.h"

#include <memory>

namespace kestrovalen {

// Finds scanners and reports them, on the GUI thread, once started.
class ScannerBrowser {
public:
    class Delegate {
    public:
        virtual void browserDidAddDevice(const std::shared_ptr<ScannerDevice>& device, bool moreComing) = 0;
        virtual void browserDidRemoveDevice(const std::shared_ptr<ScannerDevice>& device, bool moreGoing) = 0;
        // The first listing is complete; browsing goes on.
        virtual void browserDidEnumerateLocalDevices() = 0;

    protected:
        ~Delegate() = default;
    };

    virtual ~ScannerBrowser() = default;

    virtual void setDelegate(Delegate* delegate) = 0;
    // True from start() until stop().
    virtual bool isBrowsing() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

} // namespace kestrovalen
