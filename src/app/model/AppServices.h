#pragma once

#include "kit/model/Document.h"

#include <QList>
#include <QString>

#include <functional>

class QSettings;

namespace kestrovalen {

class AppModel;
class Authenticator;
class Clock;
class Dialogs;
class Scheduler;

// Everything the model needs from outside. Tests pass fakes where the real
// part cannot run here; the application passes the real ones.
struct AppServices {
    Clock* clock = nullptr;
    Scheduler* scheduler = nullptr;
    Authenticator* authenticator = nullptr;
    Dialogs* dialogs = nullptr;
    QSettings* settings = nullptr;
    // The computer's name for new sessions.
    std::function<QString()> deviceName;
    // Reminders: rebuilt from the whole document list; the scan hook is
    // installed once at start.
    std::function<void(const QList<Document>&)> rescheduleReminders;
    std::function<void(std::function<void()> onScan)> installReminderScanHook;
    std::function<void()> cancelReminders;
    std::function<void()> startUpdater;
    // Whether the application is in front or has a visible window; asks the
    // window system when unset.
    std::function<bool()> inUse;
    // Draws the user's eye to a waiting request; the window system's alert when unset.
    std::function<void()> requestAttention;
    // Shows a folder in the file manager (a finished tax-year export).
    std::function<void(QString path)> revealInFileManager;
    // Demo mode: no account, no loops, these documents.
    struct Demo {
        bool active = false;
        std::function<QList<Document>()> documents;
        // Runs once the model shows the demo (scanner probe, screenshots).
        std::function<void(AppModel&)> started;
    } demo;
};

} // namespace kestrovalen
