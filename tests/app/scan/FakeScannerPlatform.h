/*
 * Plays a scanner, its functional units and the browser that finds it, so that scan code can be
 * tested without hardware. Requests to open, close or switch units count the call and report to
 * the delegate later, which means that a test must advance the scheduler before it sees an answer.
 * Pages, the end of a scan and a device's arrival are sent by the test and reach the delegate at
 * once. The state is public, so tests arrange it beforehand and read afterwards what was asked of
 * the device.
 */
#pragma once

// A scanner platform played by the test: devices answer on the virtual
// scheduler after a short latency, or not at all, as each test arranges.
#include "app/platform/Scheduler.h"
#include "app/scan/ScannerBrowser.h"

#include <QObject>

#include <deque>
#include <map>
#include <memory>

namespace kestrovalen::test {

// The setters just record what they are given, so a test can check which settings the scan code
// chose.
class FakeUnit final : public ScannerFunctionalUnit {
public:
    explicit FakeUnit(Type type)
        : m_type(type)
    {
    }

    Type type() const override { return m_type; }
    qint64 resolution() const override { return currentResolution; }
    QList<qint64> supportedResolutions() const override { return supported; }
    QList<qint64> preferredResolutions() const override { return preferred; }
    // Not checked against the supported list, so an unsupported choice stays visible to the test.
    void setResolution(qint64 dpi) override { currentResolution = dpi; }
    void setPixelDataType(PixelDataType type) override { pixelType = type; }
    void setBitDepth(int bits) override { depth = bits; }
    QSizeF physicalSize() const override { return bed; }
    void setScanArea(const QRectF& centimetres) override { scanArea = centimetres; }
    void setDocumentTypeA4() override { documentTypeA4 = true; }
    bool supportsDuplexScanning() const override { return duplexSupported; }
    void setDuplexScanningEnabled(bool enabled) override { duplexEnabled = enabled; }

    qint64 currentResolution = 150;
    QList<qint64> supported {150, 300, 600};
    QList<qint64> preferred;
    // Empty until set, which tells "not asked for" from a chosen value.
    std::optional<PixelDataType> pixelType;
    int depth = 0;
    // In centimetres, as for the scan area: the height of A4, and slightly wider than its 21.0.
    QSizeF bed {21.6, 29.7};
    std::optional<QRectF> scanArea;
    bool documentTypeA4 = false;
    bool duplexSupported = false;
    // Empty means the call was not made, as opposed to a call with false.
    std::optional<bool> duplexEnabled;

private:
    Type m_type;
};

class FakeDevice final : public ScannerDevice {
public:
    using Type = ScannerFunctionalUnit::Type;

    // How the device answers an open or a unit switch.
    enum class Answer { succeed, fail, silent, wrongUnit };

    // The parameter hides the member of the same name and has been moved from, so the body reads
    // this->types. The first type starts out selected; an empty list leaves nothing selected.
    FakeDevice(Scheduler& scheduler, std::optional<QString> name, QList<Type> types = {Type::flatbed, Type::documentFeeder})
        : types(std::move(types))
        , m_scheduler(scheduler)
        , m_name(std::move(name))
    {
        for (const Type type : this->types)
            units[type] = std::make_unique<FakeUnit>(type);
        if (!this->types.isEmpty())
            selectedType = this->types.first();
    }

    std::optional<QString> name() const override { return m_name; }
    std::optional<QString> displayName() const override { return display ? display : m_name; }
    std::optional<Transport> transportType() const override { return transport; }
    // Not owned, and may be null. It is looked at when an answer arrives, so a delegate cleared in
    // the meantime gets nothing.
    void setDelegate(Delegate* d) override { delegate = d; }

    void requestOpenSession() override
    {
        ++opens;
        // The answer is drawn at the time of the request, so queued answers go to requests in the
        // order they were made.
        const auto [answer, error] = next(openAnswers, openAnswer, openError);
        if (answer == Answer::silent)
            return;
        later([this, answer = answer, error = error] {
            // Any answer other than succeed leaves the session closed and passes the error on;
            // wrongUnit has no meaning of its own here.
            if (answer == Answer::succeed)
                open = true;
            if (delegate)
                delegate->deviceDidOpenSession(*this, answer == Answer::succeed ? std::nullopt : std::optional(error));
        });
    }

    void requestCloseSession() override
    {
        ++closes;
        // Closing succeeds without a choice of answers, and the session counts as open until the
        // delay is over.
        m_scheduler.after(closeLatency, &m_context, [this] {
            open = false;
            if (delegate)
                delegate->deviceDidCloseSession(*this, std::nullopt);
        });
    }

    void setDownloadsDirectory(const QString& path) override { downloads = path; }
    void setDocumentName(const QString& name) override { documentName = name; }
    QList<Type> availableFunctionalUnitTypes() const override { return types; }

    // Null when nothing is selected. A selected type without a unit, such as one set by the test,
    // gets its unit here.
    ScannerFunctionalUnit* selectedFunctionalUnit() override
    {
        if (!selectedType)
            return nullptr;
        auto& unit = units[*selectedType];
        if (!unit)
            unit = std::make_unique<FakeUnit>(*selectedType);
        return unit.get();
    }

    // With the flatbed selected and the feeder asked for, wrongUnit reports the flatbed and no
    // error, so the caller has to compare types. A failure reports the unit still selected along
    // with the error.
    void requestSelectFunctionalUnit(Type type) override
    {
        selects.append(type);
        const auto [answer, error] = next(unitAnswers, unitAnswer, unitError);
        if (answer == Answer::silent)
            return;
        later([this, type, answer = answer, error = error] {
            if (answer == Answer::succeed)
                selectedType = type;
            if (delegate)
                delegate->scannerDidSelectFunctionalUnit(*this, selectedFunctionalUnit(),
                                                         answer == Answer::fail ? std::optional(error) : std::nullopt);
        });
    }

    // Counts and does nothing more: the test delivers the pages and completes the scan.
    void requestScan() override { ++scans; }
    void cancelScan() override
    {
        ++cancels;
        // Reports the end as a cancelled error, whether or not a scan was requested.
        later([this] { completeScan(ScanError(ScanError::Case::cancelled)); });
    }

    // Events the test sends itself.
    void deliverPage(const QString& path)
    {
        if (delegate)
            delegate->scannerDidScanToFile(*this, path);
    }
    // Without an argument the scan ends successfully.
    void completeScan(std::optional<ScanError> error = std::nullopt)
    {
        if (delegate)
            delegate->scannerDidCompleteScan(*this, error);
    }
    // Closes at once and leaves the count of requested closes alone, so a test can tell the two
    // apart.
    void closeByItself()
    {
        open = false;
        if (delegate)
            delegate->deviceDidCloseSession(*this, std::nullopt);
    }
    void becomeAvailable()
    {
        if (delegate)
            delegate->scannerDidBecomeAvailable(*this);
    }

    // Throws for a type that has no unit yet. The cast holds as long as the map is filled with
    // FakeUnit objects, as this class does.
    FakeUnit& unit(Type type) { return static_cast<FakeUnit&>(*units.at(type)); }

    Delegate* delegate = nullptr;
    QList<Type> types;
    std::map<Type, std::unique_ptr<ScannerFunctionalUnit>> units;
    std::optional<Type> selectedType;
    std::optional<Transport> transport;
    std::optional<QString> display; // what the user reads, when not the name
    QString downloads;
    QString documentName;
    bool open = false;
    int opens = 0;
    int closes = 0;
    int scans = 0;
    int cancels = 0;
    QList<Type> selects;

    // Answers for the next requests, in order; then the defaults.
    std::deque<std::pair<Answer, ScanError>> openAnswers;
    // Applies when the queue is empty, and then to every further request.
    Answer openAnswer = Answer::succeed;
    ScanError openError {ScanError::Case::ioError};
    std::deque<std::pair<Answer, ScanError>> unitAnswers;
    Answer unitAnswer = Answer::succeed;
    ScanError unitError {ScanError::Case::unsupported};

    static constexpr std::chrono::milliseconds latency {100};
    // Separate from the fixed latency, so a test can let a close outlast other answers.
    std::chrono::milliseconds closeLatency = latency;

private:
    // Takes one queued answer per request. With a single queued failure and a default of succeed,
    // the first open fails and the second works.
    static std::pair<Answer, ScanError> next(std::deque<std::pair<Answer, ScanError>>& queue, Answer answer,
                                             const ScanError& error)
    {
        if (queue.empty())
            return {answer, error};
        // Copied first, because pop_front destroys the element.
        auto front = queue.front();
        queue.pop_front();
        return front;
    }

    void later(std::function<void()> fn) { m_scheduler.after(latency, &m_context, std::move(fn)); }

    Scheduler& m_scheduler;
    std::optional<QString> m_name;
    QObject m_context;
};

// Keeps no list of devices: each event goes to the delegate at once, browsing or not, and is not
// repeated on a later start. The delegate must be set before a test sends any.
class FakeBrowser final : public ScannerBrowser {
public:
    void setDelegate(Delegate* d) override { delegate = d; }
    bool isBrowsing() const override { return browsing; }
    void start() override
    {
        browsing = true;
        // Counts repeated starts too, and stopping does not reset it.
        ++starts;
    }
    void stop() override { browsing = false; }

    void add(const std::shared_ptr<ScannerDevice>& device) { delegate->browserDidAddDevice(device, false); }
    void remove(const std::shared_ptr<ScannerDevice>& device) { delegate->browserDidRemoveDevice(device, false); }
    void enumerated() { delegate->browserDidEnumerateLocalDevices(); }

    Delegate* delegate = nullptr;
    bool browsing = false;
    int starts = 0;
};

} // namespace kestrovalen::test
