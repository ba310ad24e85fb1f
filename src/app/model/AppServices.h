#pragma once

#include "kit/model/Document.h"
#include "kit/reader/Reader.h"

#include <QList>
#include <QString>

#include <chrono>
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
    // How far the import of one file may go. The largest file is the
    // server's largest upload once the server has told it, else this.
    struct ImportLimits {
        qint64 maxFileBytes = qint64(200) * 1024 * 1024;
        // Pages read per file; the draft says when there were more.
        qsizetype maxPages = 500;
        std::chrono::milliseconds timePerFile = std::chrono::minutes(20);
        std::chrono::milliseconds timePerPage = std::chrono::minutes(2);
        // The clock that time runs on; the steady clock when empty.
        std::function<std::chrono::steady_clock::time_point()> clock;
        // Files are read by a reader process: this program (empty: the one
        // beside the application), with this much memory of its own (its
        // share of the application's) and processor time per file.
        QString readerProgram;
        // Files read at once, each by its own reader; 0: as the cores allow.
        int filesAtOnce = 0;
        qint64 readerMemoryBytes = qint64(384) << 20;
        std::chrono::seconds readerProcessorTime = std::chrono::minutes(30);
        // What files under way, their readers' answers and the drafts
        // waiting for review hold together (DraftBudget): beside the rest
        // of the application, within its 512 MiB.
        qint64 draftBytes = qint64(320) << 20;
    } imports;
    // Demo mode: no account, no loops, these documents.
    struct Demo {
        bool active = false;
        std::function<QList<Document>()> documents;
        // Runs once the model shows the demo (scanner probe, screenshots).
        std::function<void(AppModel&)> started;
    } demo;
};

// What a reader process may use for one file of an import, and for the
// other work the application has it do on a file (showing, compacting,
// stamping).
[[nodiscard]] ReaderLimits readerLimits(const AppServices::ImportLimits& limits);

} // namespace kestrovalen
