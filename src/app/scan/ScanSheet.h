#pragma once

#include "app/scan/ScannerController.h"
#include "kit/extraction/ScanPage.h"

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QUuid>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QShortcut;
class QStackedWidget;
class QVBoxLayout;

namespace kestrovalen {

class AppModel;

// The sheet in which the user scans paper and hands the pages, grouped into
// documents, to the model's import queue. It only observes the scanner
// controller and calls its operations; scanned pages never outlive it.
class ScanSheet : public QDialog {
    Q_OBJECT
public:
    enum class Mode { single, batch };

    // The application's shared scanner controller.
    explicit ScanSheet(AppModel* model, QWidget* parent = nullptr);
    ScanSheet(AppModel* model, ScannerController* scanner, QWidget* parent = nullptr);
    ~ScanSheet() override;

    static constexpr const char* modeKey = "scan.mode";
    [[nodiscard]] static QString rawValue(Mode mode);
    // "single" for anything but "batch".
    [[nodiscard]] static Mode modeFromRaw(const QString& raw);
    [[nodiscard]] static QString scanLabel(ScannerController::Source source, bool pagesEmpty);
    [[nodiscard]] static QString finishLabel(Mode mode, const QList<QList<ScanPage>>& documents);
    // What the empty pages area says: what to do when a scan can start, else
    // why "Scannen" cannot (a failed connection, a scanner not yet ready).
    struct EmptyText {
        QString headline;
        QString detail;
    };
    [[nodiscard]] static EmptyText emptyText(const ScannerController& scanner, Mode mode);
    // Blank pages not kept, in order.
    [[nodiscard]] static QList<ScanPage> skipped(const QList<ScanPage>& pages, const QSet<QUuid>& keep);
    [[nodiscard]] static QList<QList<ScanPage>> documents(Mode mode, const QList<ScanPage>& pages,
                                                          const QHash<QUuid, bool>& overrides,
                                                          const QSet<QUuid>& keep);

    [[nodiscard]] Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    [[nodiscard]] const QHash<QUuid, bool>& overrides() const { return m_overrides; }
    [[nodiscard]] const QSet<QUuid>& keep() const { return m_keep; }
    [[nodiscard]] QList<QList<ScanPage>> documents() const;
    [[nodiscard]] QList<ScanPage> skipped() const;

    // The page actions.
    void remove(const ScanPage& page);
    void keepPage(const ScanPage& page);
    void merge(const ScanPage& firstPage);
    void split(const ScanPage& page);
    void discardAll();
    void finish();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildSettings();
    QWidget* buildPagesArea();
    QWidget* buildEmptyState();
    QWidget* buildPageContent();
    QWidget* buildSkippedStrip(const QList<ScanPage>& skipped);

    void refresh();
    void refreshScanners();
    void refreshOptions();
    void refreshFooter();
    void refreshPages();
    void refreshBar();
    void preferFeeder();
    void openFileInstead();

    QPointer<AppModel> m_model;
    ScannerController* m_scanner;
    Mode m_mode;
    QHash<QUuid, bool> m_overrides;
    QSet<QUuid> m_keep;
    // The documents the bar last counted: finishing hands over exactly these.
    QList<QList<ScanPage>> m_shownDocuments;
    bool m_shown = false;

    // Settings panel.
    QVBoxLayout* m_scannerList = nullptr;
    QWidget* m_options = nullptr;
    QButtonGroup* m_modeGroup = nullptr;
    QLabel* m_modeExplanation = nullptr;
    QWidget* m_sourceBox = nullptr;
    QCheckBox* m_duplex = nullptr;
    QButtonGroup* m_colorGroup = nullptr;
    QComboBox* m_resolution = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_reconnect = nullptr;

    // Pages area.
    QStackedWidget* m_region = nullptr;
    QLabel* m_emptySymbol = nullptr;
    QLabel* m_emptyHeadline = nullptr;
    QLabel* m_emptyDetail = nullptr;
    QScrollArea* m_scroll = nullptr;

    // Bottom bar.
    QPushButton* m_cancel = nullptr;
    QPushButton* m_discard = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_scan = nullptr;
    QPushButton* m_finish = nullptr;
    QShortcut* m_scanMore = nullptr;
};

} // namespace kestrovalen
