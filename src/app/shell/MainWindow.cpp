/*
 * Frames the root view in a main window, keeps the menu items in step with the model, and on
 * return from an absence decides whether to lock and then whether to sync. Menu actions only pass
 * requests on, to the model, to the window's close or through a signal. Enabling is recomputed as
 * a whole in one method, run on four model signals and each time the archive menu opens. The
 * application state arrives from outside through `applicationStateChanged`, which feeds the
 * absence timer with the model's clock.
 */
#include "app/shell/MainWindow.h"

#include "app/model/AppModel.h"
#include "app/platform/AppLock.h"
#include "app/platform/Clock.h"
#include "app/shell/KeyboardKeeper.h"
#include "app/shell/LockCurtain.h"
#include "app/shell/RootView.h"
#include "app/look/SheetHeight.h"
#include "kit/model/TaxYear.h"

#include <QGuiApplication>
#include <QMenuBar>
#include <QSettings>

#include <limits>

namespace kestrovalen {

void ReturnLock::inactive(const QDateTime& now)
{
    // Leaving can pass through several states, such as inactive and then hidden; later calls must
    // not move the start forward, or the absence would count too short.
    if (!m_since)
        m_since = now;
}

// With a timeout of 5 minutes the limit is 300,000 ms: an absence of exactly that does not lock,
// 300,001 ms does. Zero and negative timeouts count as zero, so one millisecond away is enough.
bool ReturnLock::active(const QDateTime& now, qint64 timeoutMinutes)
{
    if (!m_since)
        return false;
    const qint64 elapsedMs = m_since->msecsTo(now);
    // Cleared before any result is returned, so each absence is judged once and a second
    // activation without a new absence yields false.
    m_since.reset();
    // A timeout too large to count in milliseconds is never reached.
    if (timeoutMinutes > std::numeric_limits<qint64>::max() / 60'000)
        return false;
    return elapsedMs > std::max<qint64>(0, timeoutMinutes) * 60'000;
}

MainWindow::MainWindow(AppModel* model, QWidget* parent)
    : QMainWindow(parent)
    , m_model(model)
    , m_root(new RootView(model, this))
{
    setObjectName(QStringLiteral("mainWindow"));
    fitToScreen(this, QSize(1240, 800), QSize(980, 640));
    setCentralWidget(m_root);
    // The root view has already put up its first screen in its own constructor, before the
    // connection below exists, so its title is fetched once by hand.
    showTitle(m_root->windowTitle());
    connect(m_root, &QWidget::windowTitleChanged, this, &MainWindow::showTitle);
    // Must come before the first `updateMenus()`, which uses the action pointers without a null
    // check.
    buildMenus();
    new LockCurtain(model, this);
    new KeyboardKeeper(this);
    connect(model, &AppModel::phaseChanged, this, &MainWindow::updateMenus);
    connect(model, &AppModel::lockEnabledChanged, this, &MainWindow::updateMenus);
    connect(model, &AppModel::archiveProgressChanged, this, &MainWindow::updateMenus);
    connect(model, &AppModel::documentsChanged, this, &MainWindow::updateMenus);
    updateMenus();
}

void MainWindow::showTitle(const QString& title)
{
    setWindowTitle(title.isEmpty() ? QStringLiteral("Kestrovalen") : title);
}

void MainWindow::buildMenus()
{
    QMenu* file = menuBar()->addMenu(QStringLiteral("Kestrovalen"));
    file->setObjectName(QStringLiteral("fileMenu"));
    m_scan = file->addAction(QStringLiteral("Scannen …"), QKeySequence(QStringLiteral("Ctrl+N")), this,
        [this] { m_model->setShowScanner(true); });
    m_import = file->addAction(QStringLiteral("Importieren …"), QKeySequence(QStringLiteral("Ctrl+O")), m_model,
        &AppModel::openPanel);
    file->addSeparator();
    m_settings = file->addAction(QStringLiteral("Einstellungen …"), QKeySequence(QStringLiteral("Ctrl+,")), this,
        &MainWindow::settingsRequested);
    file->addSeparator();
    file->addAction(QStringLiteral("Beenden"), QKeySequence(QStringLiteral("Ctrl+Q")), this, &QWidget::close);

    QMenu* archive = menuBar()->addMenu(QStringLiteral("Ablage"));
    archive->setObjectName(QStringLiteral("archiveMenu"));
    m_sync = archive->addAction(QStringLiteral("Jetzt synchronisieren"), QKeySequence(QStringLiteral("Ctrl+R")), this,
        [this] { (void)m_model->sync(); });
    archive->addSeparator();
    m_exportArchive = archive->addAction(QStringLiteral("Archiv exportieren …"),
        QKeySequence(QStringLiteral("Ctrl+Shift+E")), m_model, &AppModel::exportArchivePanel);
    m_importArchive = archive->addAction(QStringLiteral("Archiv importieren …"),
        QKeySequence(QStringLiteral("Ctrl+Shift+I")), m_model, &AppModel::importArchivePanel);
    m_taxYears = archive->addMenu(QStringLiteral("Steuerjahr exportieren"));
    m_taxYears->setObjectName(QStringLiteral("taxYearMenu"));
    m_compact = archive->addAction(QStringLiteral("Große Scans verkleinern …"), m_model, &AppModel::compactLargeScans);
    // Connected to the submenu rather than to single actions, because the year entries are thrown
    // away and rebuilt on every update. The year travels in the action's data.
    connect(m_taxYears, &QMenu::triggered, this, [this](QAction* year) { m_model->exportTaxYear(year->data().toLongLong()); });
    archive->addSeparator();
    // Ctrl+Alt+L locks the whole desktop on most Linux desktops.
    m_lock = archive->addAction(QStringLiteral("Sperren"), QKeySequence(QStringLiteral("Ctrl+Shift+L")), this,
        [this] { m_model->lockNow(); });
    // Menus hide action tooltips by default; without this the hint on the disabled lock item would
    // not appear.
    archive->setToolTipsVisible(true);
    connect(archive, &QMenu::aboutToShow, this, &MainWindow::updateMenus);
    // The default context answers only in the action's own window; this one lets the shortcuts
    // work from the application's other windows too.
    for (QAction* action : {m_scan, m_import, m_sync, m_exportArchive, m_importArchive, m_compact, m_lock})
        action->setShortcutContext(Qt::ApplicationShortcut);
}

void MainWindow::updateMenus()
{
    const bool ready = m_model->phase() == AppModel::Phase::ready;
    // Archive work needs an open archive and no archive task in progress; scanning, importing and
    // syncing need only the former.
    const bool idle = ready && !m_model->archiveProgress();
    m_scan->setEnabled(ready);
    m_import->setEnabled(ready);
    m_sync->setEnabled(ready);
    m_exportArchive->setEnabled(idle);
    m_importArchive->setEnabled(idle);
    m_taxYears->setEnabled(idle && !m_model->documents().isEmpty());
    // The menu owns these actions, so clearing deletes them; keep no pointer to a year entry
    // across an update.
    m_taxYears->clear();
    for (const qint64 year : TaxYear::years(m_model->documents()))
        m_taxYears->addAction(QString::number(year))->setData(year);
    m_compact->setEnabled(idle && !m_model->largeScans().isEmpty());
    // The settings hold the account's most dangerous steps: not behind the lock.
    m_settings->setEnabled(m_model->phase() != AppModel::Phase::locked);
    const bool lockEnabled = m_model->lockEnabled();
    m_lock->setEnabled(lockEnabled && ready);
    m_lock->setToolTip(lockEnabled ? QString()
                                   : QStringLiteral("Die App-Sperre schaltest du in den Einstellungen unter "
                                                    "„Sicherheit“ ein."));
}

void MainWindow::applicationStateChanged(Qt::ApplicationState state)
{
    const QDateTime now = m_model->services().clock->now();
    if (state == Qt::ApplicationInactive || state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended) {
        m_returnLock.inactive(now);
        return;
    }
    if (state != Qt::ApplicationActive)
        return;
    // The timeout is read at the return, so a changed setting applies to the absence just ended.
    if (m_returnLock.active(now, AppLock::timeout(*m_model->services().settings)))
        m_model->lockNow();
    // The phase is read after the lock decision, so a return that has locked the model starts no
    // sync.
    if (m_model->phase() == AppModel::Phase::ready)
        (void)m_model->sync();
}

} // namespace kestrovalen
