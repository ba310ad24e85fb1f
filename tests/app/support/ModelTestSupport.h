#pragma once

#include "app/model/AppModel.h"
#include "app/platform/Authenticator.h"
#include "VirtualTime.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace kestrovalen::test {

// Waits for a future while the event loop runs; ctest's own limit ends a hang.
template <typename T>
void await(QFuture<T> future)
{
    if (future.isFinished())
        return;
    QFutureWatcher<T> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
}

// Runs the event loop until the condition holds.
inline void waitUntil(const std::function<bool()>& condition)
{
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

// Runs the event loop until nothing is left to deliver: whatever the last
// step queued, and what that queued in turn, has run. For checking that a
// step led to nothing, where no event would say so.
inline void runPendingEvents()
{
    while (QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents)) {
    }
}

// Runs a sync of the test's own to its end and leaves the model idle. A sync
// asked for while another runs (the start's first pass, say) only queues a
// follow-up and answers at once, and that follow-up would then run into
// whatever the test does next.
inline void syncFully(AppModel& model)
{
    while (model.vault()) {
        waitUntil([&] { return model.syncState().which != SyncState::Case::syncing; });
        QFuture<void> run = model.sync();
        const bool ours = !run.isFinished();
        await(run);
        // A follow-up asked for meanwhile has been started by now.
        QCoreApplication::processEvents();
        if (ours && model.syncState().which != SyncState::Case::syncing)
            return;
    }
}

// Answers every authentication with the given verdict and counts the asks.
class FixedAuthenticator final : public Authenticator {
public:
    explicit FixedAuthenticator(bool answer = true)
        : answer(answer)
    {
    }
    QFuture<bool> authenticate(const QString& reason) override
    {
        reasons << reason;
        QPromise<bool> promise;
        promise.start();
        promise.addResult(answer);
        promise.finish();
        return promise.future();
    }
    QString biometryName() const override { return QStringLiteral("Passwort"); }

    bool answer;
    QStringList reasons;
};

// A model with virtual time, private settings and the given extras.
struct ModelRig {
    ManualClock clock;
    VirtualScheduler scheduler {&clock};
    FixedAuthenticator authenticator;
    QTemporaryDir settingsDir;
    QSettings settings {settingsDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    QList<QList<Document>> rescheduled;

    AppServices services()
    {
        AppServices s;
        s.clock = &clock;
        s.scheduler = &scheduler;
        s.authenticator = &authenticator;
        s.settings = &settings;
        s.deviceName = [] { return QStringLiteral("Testrechner"); };
        s.rescheduleReminders = [this](const QList<Document>& documents) { rescheduled << documents; };
        return s;
    }
};

} // namespace kestrovalen::test
