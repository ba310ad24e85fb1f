#pragma once

#include "app/platform/Scheduler.h"
#include "app/support/ReleaseFeed.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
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

    // What the updater needs to know about the running program.
    struct Environment {
        QString program;       // absolute path of the running program
        QStringList arguments; // handed to the new program when it starts
        QString current;       // the installed version; "0" when unknown
        bool demo = false;     // self-updating is off in demo mode
        std::function<void()> quit; // asks the application to end
    };
    [[nodiscard]] static Environment runningProgram(bool demo);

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
    [[nodiscard]] QString current() const;
    // "updates.auto", true when absent or not a Boolean.
    [[nodiscard]] bool automatic() const;
    // Stored at once; the timer reads it when it next fires.
    void setAutomatic(bool automatic);
    // The version put off on the banner ("updates.dismissed"); empty when none.
    [[nodiscard]] QString dismissed() const;

    // The feed: "api/v1/apps/linux" on the hosted server, or on the server
    // in "updates.server" (for tests and private installations).
    [[nodiscard]] QUrl feed() const;
    [[nodiscard]] static bool newer(QStringView a, QStringView b) { return ReleaseFeed::newer(a, b); }

    // The first check now and one every six hours; a second start adds nothing.
    void start();
    // Reads the feed once; failures are silent.
    QFuture<void> check();
    // Installs `available`; the outcome shows in `state`, and on success the
    // new program starts and this one quits.
    QFuture<void> install();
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
    [[nodiscard]] std::optional<QByteArray> publicKey() const;

    QSettings& m_settings;
    Clock& m_clock;
    Scheduler& m_scheduler;
    Environment m_environment;
    std::optional<Release> m_available;
    State m_state = State::idle;
    QString m_failure;
    QDateTime m_lastCheck;
    bool m_started = false;
    Scheduler::Handle m_timer = 0;
};

} // namespace kestrovalen
