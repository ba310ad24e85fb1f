#pragma once

#include "app/platform/Scheduler.h"
#include "app/scan/ScannerBrowser.h"
#include "kit/extraction/ScanPage.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QSettings;

namespace kestrovalen {

class Clock;

// Finds scanners, keeps one session with the chosen one alive (retries with
// growing pauses, a watchdog, a grace period for a scanner that vanishes for
// a moment), switches between flatbed and feeder, starts scans and turns the
// page files that arrive into ScanPages, one at a time and in arrival order.
// Lives on the GUI thread; every state is one German status line and an
// optional error text.
class ScannerController final : public QObject, private ScannerBrowser::Delegate, private ScannerDevice::Delegate {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(Source source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(ColorMode colorMode READ colorMode WRITE setColorMode NOTIFY colorModeChanged)
    Q_PROPERTY(qint64 resolution READ resolution WRITE setResolution NOTIFY resolutionChanged)
    Q_PROPERTY(bool duplex READ duplex WRITE setDuplex NOTIFY duplexChanged)
    Q_PROPERTY(bool supportsDuplex READ supportsDuplex NOTIFY supportsDuplexChanged)
    Q_PROPERTY(qint64 processing READ processing NOTIFY processingChanged)
    Q_PROPERTY(bool connectionFailed READ connectionFailed NOTIFY connectionFailedChanged)

public:
    enum class Source { flatbed, feeder };
    Q_ENUM(Source)
    enum class ColorMode { color, gray };
    Q_ENUM(ColorMode)
    enum class Session { closed, opening, open };

    using DevicePtr = std::shared_ptr<ScannerDevice>;
    // Turns one page file's bytes into a page; throws when they hold no image.
    using PageProcessor = std::function<ScanPage(const QByteArray& file, double fallbackDPI)>;

    struct Services {
        std::unique_ptr<ScannerBrowser> browser;
        Scheduler* scheduler = nullptr;
        const Clock* clock = nullptr;
        // The user defaults; the application's own when absent.
        QSettings* settings = nullptr;
        // A reader process's Reader::scan when absent.
        PageProcessor processPage;
        // Where the private downloads folder is made; the system's temporary
        // folder when empty.
        QString temporaryRoot;
    };

    static constexpr int retryLimit = 5;
    static constexpr std::chrono::seconds closePause {3};
    static constexpr std::chrono::seconds watchdogDelay {15};
    static constexpr std::chrono::seconds idleDelay {120};
    static constexpr std::chrono::seconds graceDelay {5};
    // Pages processed at once: recognising a page takes about three times
    // as long as a fast feeder needs for a sheet. The thread pool's size
    // still bounds it on small machines.
    static constexpr int pageWorkers = 3;

    explicit ScannerController(Services services, QObject* parent = nullptr);
    ~ScannerController() override;

    // The one instance of the application, on SANE, made on first use.
    static ScannerController& shared();

    static QString rawValue(Source source);
    static QString rawValue(ColorMode mode);
    static QString sessionName(Session session);
    // Same scanner: the same object, or both named alike (a scanner announced again).
    static bool sameScanner(const ScannerDevice* first, const ScannerDevice& second);
    // The wanted resolution if supported, else the nearest supported one (the
    // lower of two equally near), else the first preferred one.
    static qint64 chooseResolution(qint64 wanted, QList<qint64> supported, const QList<qint64>& preferred);

    const QList<DevicePtr>& scanners() const { return m_scanners; }
    const DevicePtr& selected() const { return m_selected; }
    QString status() const { return m_status; }
    bool isReady() const { return m_isReady; }
    bool isScanning() const { return m_isScanning; }
    const QList<Source>& availableSources() const { return m_availableSources; }
    Source source() const { return m_source; }
    ColorMode colorMode() const { return m_colorMode; }
    qint64 resolution() const { return m_resolution; }
    bool duplex() const { return m_duplex; }
    bool supportsDuplex() const { return m_supportsDuplex; }
    const QList<ScanPage>& pages() const { return m_pages; }
    qint64 processing() const { return m_processing; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    bool connectionFailed() const { return m_connectionFailed; }

    Session session() const { return m_session; }
    qint64 attempts() const { return m_attempts; }
    QString downloadsFolder() const { return m_downloads; }
    // The user defaults it keeps "scan.source" in; the scan sheet keeps its
    // own choices beside it.
    QSettings* settings() const { return m_settings; }

    void setSource(Source source);
    void setColorMode(ColorMode mode);
    void setResolution(qint64 dpi);
    void setDuplex(bool duplex);
    // The scan sheet removes pages or clears the list.
    void setPages(QList<ScanPage> pages);

    void start();
    void suspend();
    // Final: browsing, timers and the session end, the downloads folder goes.
    void stop();
    void select(const DevicePtr& device);
    void reconnect();
    void scan();

Q_SIGNALS:
    void scannersChanged();
    void selectedChanged();
    void statusChanged();
    void isReadyChanged();
    void isScanningChanged();
    void availableSourcesChanged();
    void sourceChanged();
    void colorModeChanged();
    void resolutionChanged();
    void duplexChanged();
    void supportsDuplexChanged();
    void pagesChanged();
    void processingChanged();
    void lastErrorChanged();
    void connectionFailedChanged();

private:
    // ScannerBrowser::Delegate
    void browserDidAddDevice(const DevicePtr& device, bool moreComing) override;
    void browserDidRemoveDevice(const DevicePtr& device, bool moreGoing) override;
    void browserDidEnumerateLocalDevices() override;
    // ScannerDevice::Delegate
    void deviceDidRemove(ScannerDevice& device) override;
    void deviceDidEncounterError(ScannerDevice& device, const ScanError& error) override;
    void deviceDidOpenSession(ScannerDevice& device, const std::optional<ScanError>& error) override;
    void deviceDidCloseSession(ScannerDevice& device, const std::optional<ScanError>& error) override;
    void scannerDidSelectFunctionalUnit(ScannerDevice& device, ScannerFunctionalUnit* unit,
                                        const std::optional<ScanError>& error) override;
    void scannerDidBecomeAvailable(ScannerDevice& device) override;
    void scannerDidScanToFile(ScannerDevice& device, const QString& path) override;
    void scannerDidCompleteScan(ScannerDevice& device, const std::optional<ScanError>& error) override;

    // Session life cycle.
    void openSession();
    void closeSession();
    void retry(const QString& reason);
    void armWatchdog();
    void adopt(const DevicePtr& device);
    void graceEnded(const DevicePtr& device);

    // Units and pages.
    void prepare(ScannerDevice& device);
    void updateSources(ScannerDevice& device);
    void selectUnit();
    void unitSelected(ScannerFunctionalUnit& unit);
    void configure(ScannerFunctionalUnit& unit);
    void received(const QString& path);
    void runNextPage();
    void appendFinished();
    void discardPipeline();
    bool ensureDownloadsFolder();
    void clearDownloads();

    // Timers.
    using Timer = std::optional<Scheduler::Handle>;
    Timer schedule(std::chrono::milliseconds delay, std::function<void()> fn);
    void cancel(Timer& timer);

    QString deviceName() const;
    QString logName(const ScannerDevice* device) const;
    static QString unitText(Source source);

    void setStatus(const QString& status);
    void setReady(bool ready);
    void setScanning(bool scanning);
    void setAvailableSources(QList<Source> sources);
    void setSupportsDuplex(bool supports);
    void setProcessing(qint64 processing);
    void setLastError(std::optional<QString> error);
    void setConnectionFailed(bool failed);
    void setSelected(DevicePtr device);

    struct PageJob {
        QString path;
        double fallbackDPI;
        quint64 sequence;
    };

    Services m_services;
    QSettings* m_settings;

    // Published state.
    QList<DevicePtr> m_scanners;
    DevicePtr m_selected;
    QString m_status;
    bool m_isReady = false;
    bool m_isScanning = false;
    QList<Source> m_availableSources;
    Source m_source = Source::flatbed;
    ColorMode m_colorMode = ColorMode::color;
    qint64 m_resolution = 300;
    bool m_duplex = false;
    bool m_supportsDuplex = false;
    QList<ScanPage> m_pages;
    qint64 m_processing = 0;
    std::optional<QString> m_lastError;
    bool m_connectionFailed = false;

    // Internal state.
    Session m_session = Session::closed;
    qint64 m_attempts = 0;
    Timer m_retryTask;
    Timer m_watchdog;
    Timer m_lostTask;
    // Our close requests to the selected scanner not yet confirmed. Counted
    // rather than a flag cleared by the next open: a confirmation that comes
    // after a new open was sent must not pass for the scanner closing by itself.
    int m_closesPending = 0;
    bool m_stopped = false;
    Timer m_idleTask;
    QDateTime m_lastClosed;
    qint64 m_pagesThisRun = 0;
    // Unit-switch requests since the wanted unit last answered; a scanner
    // that keeps answering with another unit is asked only once more.
    int m_unitRequests = 0;
    // Set when suspend() or stop() cancelled a scan: page files the scanner
    // still delivers for it are dropped.
    bool m_dropIncoming = false;
    QString m_downloads;

    // The page pipeline: up to `pageWorkers` pages in processing, the rest
    // wait; finished pages are appended by arrival number, never out of
    // order. A new generation drops what was started before.
    std::deque<PageJob> m_waiting;
    int m_pagesRunning = 0;
    quint64 m_nextSequence = 0;
    quint64 m_nextAppend = 0;
    std::map<quint64, std::optional<ScanPage>> m_finished;
    quint64 m_generation = 0;
};

} // namespace kestrovalen
