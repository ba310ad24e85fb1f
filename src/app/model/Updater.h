#pragma once

#include "app/model/ReleaseFeed.h"
#include "app/platform/Scheduler.h"
#include "kit/core/ReleaseVersion.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QSettings;

namespace kestrovalen {

class Clock;

// The application's self-updater: reads the release feed at start and every
// six hours, offers a newer release, and replaces the running program with
// it once its checksum and its Ed25519 signature are verified. Lives on the
// GUI thread; the network and the disk work run on worker threads.
class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasAvailable READ hasAvailable NOTIFY availableChanged)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY availableChanged)
    Q_PROPERTY(kestrovalen::Updater::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastCheck READ lastCheck NOTIFY lastCheckChanged)
    Q_PROPERTY(bool canUpdate READ canUpdate CONSTANT)
    Q_PROPERTY(QString current READ current CONSTANT)
    Q_PROPERTY(bool automatic READ automatic WRITE setAutomatic NOTIFY automaticChanged)
    Q_PROPERTY(QString dismissed READ dismissed NOTIFY dismissedChanged)
public:
    using Release = ReleaseFeed::Release;

    enum class State { idle, checking, downloading, installing, failed };
    Q_ENUM(State)

    // An error of the installation with one German message.
    struct Failure {
        QString message;
    };

    // Where releases come from and the key they must be signed with.
    struct Source {
        QUrl feed;
        QByteArray publicKey;      // raw Ed25519 key; empty: nothing installs
        bool plainLoopback = false; // also http to this computer (test servers)
    };

    // What the updater needs to know about the running program.
    struct Environment {
        QString program;       // absolute path of the running program
        QStringList arguments; // handed to the new program when it starts
        QString current;       // the installed version; "0" when unknown
        bool demo = false;     // self-updating is off in demo mode
        Source source;
        std::function<void()> quit; // asks the application to end
        // The new program must find the single-instance socket free, or it
        // hands itself over to this one, which is about to quit.
        std::function<void()> releaseInstance;
        std::function<void()> reclaimInstance; // the new program did not start
        // Shows a verified release the user may put in place themselves.
        std::function<void(const QString& path)> reveal;
        // A download that takes longer ends as failed.
        std::chrono::milliseconds downloadDeadline = std::chrono::minutes(30);
    };
    // This program, its version from the build, and the source the build
    // names; the new program gets none of this start's files and links.
    [[nodiscard]] static Environment runningProgram(QSettings& settings, bool demo);
    // The feed on the hosted server and the key built in. Only a build for
    // tests lets "updates.server" and "updates.publicKey" replace them and
    // takes plain http on loopback: a file the user can write must not choose
    // the code that runs.
    [[nodiscard]] static Source buildSource(QSettings& settings, bool testBuild);
    [[nodiscard]] static bool isTestBuild();

    Updater(QSettings& settings, Clock& clock, Scheduler& scheduler, Environment environment,
            QObject* parent = nullptr);
    ~Updater() override;

    [[nodiscard]] const std::optional<Release>& available() const { return m_available; }
    [[nodiscard]] bool hasAvailable() const { return m_available.has_value(); }
    [[nodiscard]] QString availableVersion() const { return m_available ? m_available->version : QString(); }
    [[nodiscard]] State state() const { return m_state; }
    // The message of a failed installation; empty in other states.
    [[nodiscard]] QString failure() const { return m_failure; }
    // Invalid until a check succeeded.
    [[nodiscard]] QDateTime lastCheck() const { return m_lastCheck; }

    // Off in demo mode and when the program's folder is not writable for the
    // user (a system-wide installation is updated by the system).
    [[nodiscard]] bool canUpdate() const;
    // Why there are no updates here, in German; empty where canUpdate().
    [[nodiscard]] QString whyNoUpdates() const;
    // The offered release was refused by the installation's own checks (not
    // newer than what this computer installed, no valid version, a bad
    // signature): it stays named, but is never offered for installing again.
    [[nodiscard]] bool refused() const { return m_available && m_refused == m_available->version; }
    [[nodiscard]] QString current() const;
    // "updates.auto", true when absent or not a Boolean.
    [[nodiscard]] bool automatic() const;
    // Stored at once; the timer reads it when it next fires.
    void setAutomatic(bool automatic);
    // The version put off on the banner ("updates.dismissed"); empty when none.
    [[nodiscard]] QString dismissed() const;

    // The feed: "api/v1/apps/linux" on the hosted server.
    [[nodiscard]] QUrl feed() const { return m_environment.source.feed; }
    // The highest version this computer ever installed ("updates.installed");
    // no release at or below it is offered or installed again.
    [[nodiscard]] QString highestInstalled() const;
    [[nodiscard]] static bool newer(QStringView a, QStringView b) { return ReleaseVersion::newer(a, b); }

    // The first check now and one every six hours; a second start adds nothing.
    void start();
    // Reads the feed once; failures are silent. Only a release newer than
    // this program and every one installed before, on https and signed with
    // the key, is offered.
    QFuture<void> check();
    // Installs `available` after checking all of that again; the outcome
    // shows in `state`, and on success the new program starts and this one
    // quits.
    QFuture<void> install();
    // Ends a running download; the updater goes back to idle.
    void cancel();
    // The banner's "Später": remembers the release in "updates.dismissed"
    // and clears a failure.
    void putOff();

Q_SIGNALS:
    void availableChanged();
    void stateChanged();
    void lastCheckChanged();
    void automaticChanged();
    void dismissedChanged();

private:
    void setState(State state, const QString& failure = {});
    void tick();
    [[nodiscard]] bool acceptable(const Release& release) const;
    void restart(const QString& program);

    QSettings& m_settings;
    Clock& m_clock;
    Scheduler& m_scheduler;
    Environment m_environment;
    std::optional<Release> m_available;
    std::optional<QString> m_refused;
    State m_state = State::idle;
    QString m_failure;
    QDateTime m_lastCheck;
    bool m_started = false;
    Scheduler::Handle m_timer = 0;
    std::shared_ptr<std::atomic<bool>> m_cancel;
};

} // namespace kestrovalen
