// The application: one model, one main window, a settings window; a second
// start hands its files and links to the running one and ends.
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Demo.h"
#include "app/model/ReminderScheduler.h"
#include "app/model/Updater.h"
#include "app/platform/AppLock.h"
#include "app/platform/Clock.h"
#include "app/platform/DBusNotifier.h"
#include "app/platform/DeviceName.h"
#include "app/platform/FileManager.h"
#include "app/platform/PasswordDialog.h"
#include "app/platform/Scheduler.h"
#include "app/platform/SettingsMigration.h"
#include "app/platform/SingleInstance.h"
#include "app/platform/WidgetDialogs.h"
#include "app/scan/ScanProbe.h"
#include "app/settings/ReminderSettings.h"
#include "app/settings/SettingsView.h"
#include "app/settings/UpdateSettings.h"
#include "app/shell/AppIdentity.h"
#include "app/shell/DemoSnapshot.h"
#include "app/shell/MainWindow.h"
#include "app/shell/RootView.h"
#include "app/shell/UpdateBanner.h"
#include "kit/core/ProcessHeap.h"

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QShortcut>

#include <sys/prctl.h>

int main(int argc, char** argv)
{
    using namespace kestrovalen;
    // Before any key is held: no process of the user (a reader taken over
    // by a file among them) may read this one's memory, environment or
    // descriptors through /proc or attach to it. Core dumps go with that.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ProcessHeap::configure();
    // The screenshot series draws off the screen.
    if (Demo::snapshotDir(QStringList(argv, argv + argc)))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppIdentity::apply();
    const QStringList arguments = app.arguments();
    const bool demo = Demo::isActive(arguments);

    // Demo, probe and screenshot runs stand beside a running instance.
    SingleInstance instance;
    if (!demo && !instance.claim(arguments.mid(1)))
        return 0;

    Theme::apply(app);
    QSettings settings;
    // Once per installation, before anything reads a setting.
    SettingsMigration::run(settings, *SettingsMigration::earlierSettings());
    SystemClock clock;
    TimerScheduler scheduler;
    AppLock lock(std::make_shared<PasswordDialog>());
    WidgetDialogs dialogs;
    DBusNotifier notifier;
    ReminderScheduler reminders(settings, clock, scheduler, &notifier);
    Updater::Environment running = Updater::runningProgram(settings, demo);
    running.releaseInstance = [&instance] { instance.release(); };
    running.reclaimInstance = [&instance] { (void)instance.claim({}); };
    running.reveal = [](const QString& path) { revealInFileManager(path); };
    Updater updater(settings, clock, scheduler, running);

    AppServices services;
    services.clock = &clock;
    services.scheduler = &scheduler;
    services.authenticator = &lock;
    services.dialogs = &dialogs;
    services.settings = &settings;
    services.deviceName = [] { return deviceName(); };
    services.rescheduleReminders = [&reminders](const QList<Document>& documents) { reminders.reschedule(documents); };
    services.installReminderScanHook = [&reminders](std::function<void()> onScan) { reminders.onScan = std::move(onScan); };
    services.cancelReminders = [&reminders] { reminders.cancelAll(); };
    services.startUpdater = [&updater] { updater.start(); };
    services.revealInFileManager = [](const QString& path) { revealInFileManager(path); };
    services.demo.active = demo;
    services.demo.documents = [&clock] { return Demo::documents(clock.now()); };
    services.demo.started = [&](AppModel& started) {
        // The probe logs and ends the process while the window shows the demo archive.
        if (arguments.contains(QStringLiteral("--scan-probe")))
            runScanProbe(arguments.contains(QStringLiteral("--scan-probe-reopen")));
        if (const std::optional<QString> folder = Demo::snapshotDir(arguments))
            Demo::snapshot(started, *folder, {&scheduler, &settings, {}, [] { QCoreApplication::quit(); }, {}});
    };

    AppModel model(services);
    MainWindow window(&model);
    new UpdateBanner(&updater, window.rootView());
    SettingsView settingsWindow(&model);
    settingsWindow.replaceTab(2, new ReminderSettings(&model, &reminders));
    settingsWindow.replaceTab(3, new UpdateSettings(&updater));
    QObject::connect(&window, &MainWindow::settingsRequested, &settingsWindow, [&settingsWindow] {
        settingsWindow.show();
        settingsWindow.raise();
        settingsWindow.activateWindow();
    });
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &window, &MainWindow::applicationStateChanged);
    QObject::connect(&instance, &SingleInstance::filesOpened, window.rootView(), &RootView::openFiles);
    QObject::connect(&instance, &SingleInstance::urlOpened, &model, [&model](const QUrl& url) { model.open(url.toString()); });
    QObject::connect(&instance, &SingleInstance::filesOpened, &window, [&window] {
        window.raise();
        window.activateWindow();
    });
    // Closing the main window ends the application, settings window or not.
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    window.setAttribute(Qt::WA_QuitOnClose, true);
    settingsWindow.setAttribute(Qt::WA_QuitOnClose, false);
    QObject::connect(&window, &QObject::destroyed, &app, &QApplication::quit);

    window.show();
    model.start();
    // Files and links given on the first start are handled like later ones.
    const SingleInstance::Request request = SingleInstance::classify(SingleInstance::entries(arguments.mid(1), QDir::currentPath()));
    if (!request.files.isEmpty())
        window.rootView()->openFiles(request.files);
    for (const QUrl& url : request.urls)
        model.open(url.toString());
    return app.exec();
}
