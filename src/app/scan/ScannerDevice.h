#pragma once

#include "app/scan/ScanError.h"
#include "app/scan/ScannerFunctionalUnit.h"

#include <QList>
#include <QString>

#include <optional>

namespace kestrovalen {

// A scanner the browser found. Requests are answered later through the
// delegate, on the GUI thread, or never; devices are compared by identity.
class ScannerDevice {
public:
    enum class Transport { usb, network };

    // Receives the device's answers and events on the GUI thread.
    class Delegate {
    public:
        virtual void deviceDidRemove(ScannerDevice& device) = 0;
        virtual void deviceDidEncounterError(ScannerDevice& device, const ScanError& error) = 0;
        virtual void deviceDidOpenSession(ScannerDevice& device, const std::optional<ScanError>& error) = 0;
        virtual void deviceDidCloseSession(ScannerDevice& device, const std::optional<ScanError>& error) = 0;
        virtual void scannerDidSelectFunctionalUnit(ScannerDevice& device, ScannerFunctionalUnit* unit,
                                                    const std::optional<ScanError>& error) = 0;
        virtual void scannerDidBecomeAvailable(ScannerDevice& device) = 0;
        // One finished page file in the downloads folder; the receiver owns it.
        virtual void scannerDidScanToFile(ScannerDevice& device, const QString& path) = 0;
        virtual void scannerDidCompleteScan(ScannerDevice& device, const std::optional<ScanError>& error) = 0;

    protected:
        ~Delegate() = default;
    };

    virtual ~ScannerDevice() = default;

    // The platform's identity of the device; a scanner announced again keeps it.
    virtual std::optional<QString> name() const = 0;
    // What the user reads; the name when the platform has nothing better.
    virtual std::optional<QString> displayName() const { return name(); }
    virtual std::optional<Transport> transportType() const { return std::nullopt; }

    virtual void setDelegate(Delegate* delegate) = 0;
    virtual void requestOpenSession() = 0;
    virtual void requestCloseSession() = 0;

    // Page files of later scans go into this existing private folder, as PNG
    // files named after `documentName`.
    virtual void setDownloadsDirectory(const QString& path) = 0;
    virtual void setDocumentName(const QString& name) = 0;

    virtual QList<ScannerFunctionalUnit::Type> availableFunctionalUnitTypes() const = 0;
    // Present while a session is open.
    virtual ScannerFunctionalUnit* selectedFunctionalUnit() = 0;
    virtual void requestSelectFunctionalUnit(ScannerFunctionalUnit::Type type) = 0;

    virtual void requestScan() = 0;
    // The scan then ends with ScanError::Case::cancelled.
    virtual void cancelScan() = 0;
};

} // namespace kestrovalen
