#pragma once

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>

#include <optional>

class QAction;
class QMenu;
class QSettings;

namespace kestrovalen {

class AppModel;
class Clock;
class RootView;

// When the application comes back after being away: the absence counts from
// the first moment it stopped being active, and it locks only when that was
// strictly longer than the lock timeout.
class ReturnLock {
public:
    void inactive(const QDateTime& now);
    // True when the model should lock now.
    [[nodiscard]] bool active(const QDateTime& now, qint64 timeoutMinutes);
    [[nodiscard]] bool isAway() const { return m_since.has_value(); }

private:
    std::optional<QDateTime> m_since;
};

// The one main window: the root view, the menus with their enabling rules,
// locking and syncing when the application comes back.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(AppModel* model, QWidget* parent = nullptr);

    [[nodiscard]] RootView* rootView() const { return m_root; }
    // Called with every change of the application's state.
    void applicationStateChanged(Qt::ApplicationState state);

Q_SIGNALS:
    void settingsRequested();

private:
    void buildMenus();
    void showTitle(const QString& title);
    void updateMenus();

    AppModel* m_model;
    RootView* m_root;
    ReturnLock m_returnLock;
    QAction* m_scan = nullptr;
    QAction* m_import = nullptr;
    QAction* m_settings = nullptr;
    QAction* m_sync = nullptr;
    QAction* m_exportArchive = nullptr;
    QAction* m_importArchive = nullptr;
    QMenu* m_taxYears = nullptr;
    QAction* m_compact = nullptr;
    QAction* m_lock = nullptr;
};

} // namespace kestrovalen
