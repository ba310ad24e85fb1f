/*
 * Declares the GUI-side object for one scanner. Its requests return at once, and their answers
 * arrive in private handlers such as opened() and scanEnded(), which update the fields and call
 * the delegate. Only the Session is touched by both threads, so the other fields need no lock. A
 * device must be owned by a shared_ptr, because its requests use weak_from_this().
 */
#pragma once

#include "app/scan/SaneTypes_p.h"
#include "app/scan/ScannerDevice.h"

#include <map>
#include <memory>

namespace kestrovalen {

class SaneWorker;

// One SANE device as the browser lists it. Lives on the GUI thread; its
// requests run on the shared SANE worker and answer through the delegate.
class SaneScannerDevice final : public ScannerDevice, public std::enable_shared_from_this<SaneScannerDevice> {
public:
    struct Info {
        QString name; // SANE's device name, its identity
        QString vendor;
        QString model;
    };
    struct Session; // shared with the worker

    SaneScannerDevice(std::shared_ptr<SaneWorker> worker, Info info, sane::SheetOptions sheetOptions);
    ~SaneScannerDevice() override;

    std::optional<QString> name() const override { return m_info.name; }
    std::optional<QString> displayName() const override;
    std::optional<Transport> transportType() const override;

    // Not owned and may be null; it must be reset before the delegate is destroyed.
    void setDelegate(Delegate* delegate) override { m_delegate = delegate; }
    void requestOpenSession() override;
    void requestCloseSession() override;
    // Stored unchecked; requestScan refuses to start if the folder is not private by then.
    void setDownloadsDirectory(const QString& path) override { m_downloads = path; }
    void setDocumentName(const QString& name) override { m_documentName = name; }
    QList<ScannerFunctionalUnit::Type> availableFunctionalUnitTypes() const override;
    // Null without an open session. The device owns the unit.
    ScannerFunctionalUnit* selectedFunctionalUnit() override;
    void requestSelectFunctionalUnit(ScannerFunctionalUnit::Type type) override;
    void requestScan() override;
    void cancelScan() override;

    // True from requestScan until scanEnded, so it also covers a scan still waiting in the
    // worker's queue.
    bool isScanning() const { return m_scanning; }
    // The browser no longer lists the device: its session ends without events.
    void markGone();

private:
    class Unit;

    void opened(const std::optional<ScanError>& error, const sane::Capabilities& capabilities);
    void closed(const std::optional<ScanError>& error);
    void unitAnswered(ScannerFunctionalUnit::Type type, const std::optional<ScanError>& error,
                      const sane::Capabilities& capabilities);
    void pageWritten(const QString& path);
    void scanEnded(const std::optional<ScanError>& error);
    void apply(const sane::Capabilities& capabilities);
    void answerScan(const std::optional<ScanError>& error);

    std::shared_ptr<SaneWorker> m_worker;
    // Shared because a queued close can outlive the device.
    std::shared_ptr<Session> m_session;
    Info m_info;
    sane::SheetOptions m_sheetOptions;
    Delegate* m_delegate = nullptr;
    QString m_downloads;
    QString m_documentName = QStringLiteral("scan");
    bool m_open = false;
    bool m_scanning = false;
    // Never reset: a scanner that is listed again gets a new object.
    bool m_gone = false;
    sane::Capabilities m_capabilities;
    // Declared after m_capabilities so that the units, which refer to it, are destroyed first.
    std::map<ScannerFunctionalUnit::Type, std::unique_ptr<Unit>> m_units;
    std::optional<ScannerFunctionalUnit::Type> m_selectedType;
};

} // namespace kestrovalen
