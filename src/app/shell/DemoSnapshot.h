#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QSettings;

namespace kestrovalen {

class AppModel;
class Scheduler;

namespace Demo {

// What the screenshot series needs from the application.
struct SnapshotServices {
    // The waits that let the windows draw before each capture.
    Scheduler* scheduler = nullptr;
    // "scan.mode" is set to "batch" for the scan-stack shot only.
    QSettings* settings = nullptr;
    // Where the demo archive is written for the archive shots; the system's
    // temporary folder when empty.
    QString temporaryFolder;
    // Ends the application after the last shot.
    std::function<void()> quit;
    // The one line told when the demo archive fails; standard error when unset.
    std::function<void(const QString& line)> report;
};

// The twelve file names (without ".png") in the order they are written.
[[nodiscard]] QStringList snapshotNames();

// The screenshot series over the demo model: four states of the main
// window, the inspector of two documents, the share sheet, the scan stack
// and the archive views, each written as NAME.png into `folder` (created
// when missing); then the application is asked to end. Runs on the GUI
// thread through the scheduler and returns at once.
void snapshot(AppModel& model, const QString& folder, SnapshotServices services);

} // namespace Demo

} // namespace kestrovalen
