#pragma once

#include "app/platform/Authenticator.h"
#include "app/platform/PasswordPrompt.h"

#include <QFuture>
#include <QString>

#include <memory>

class QDBusConnection;
class QSettings;

namespace kestrovalen {

// Proves the computer's owner is present, through the system's PAM stack:
// the password of the current user, or whatever else the stack asks for
// (a fingerprint reader, a token). Every call starts a fresh PAM transaction,
// so one success is never reused by a later call. PAM runs on a worker
// thread; its questions go to the PasswordPrompt on the GUI thread.
class AppLock final : public Authenticator {
public:
    // `configDir` empty means the system's PAM configuration; without a
    // file for `service` there, PAM itself falls back to "other".
    explicit AppLock(std::shared_ptr<PasswordPrompt> prompt, QString configDir = {},
                     QString service = QStringLiteral("kestrovalen"));

    // True only when both authentication and the account check succeed;
    // false on cancellation, refusal or any failure to ask at all. An answer
    // the stack refuses as wrong is said in the prompt, and asked again in a
    // fresh transaction, until it is right or the user cancels.
    [[nodiscard]] QFuture<bool> authenticate(const QString& reason) override;
    // "Fingerabdruck" when fprintd reports an enrolled finger for the user,
    // else "Passwort". Blocks for at most a short D-Bus time-out.
    [[nodiscard]] QString biometryName() const override;

    // The same, asking the fprintd reachable on `bus` about `user`.
    [[nodiscard]] static QString biometryName(const QDBusConnection& bus, const QString& user);
    // Minutes in the background before the application locks: "lock.timeout"
    // when it holds an integer, else 5.
    [[nodiscard]] static int timeout(QSettings& settings);
    // The login name of the process's user; empty when it has none.
    [[nodiscard]] static QString currentUser();

    // What the prompt says when the stack asks for the user's login password.
    static inline const QString passwordPrompt = QStringLiteral("Passwort deines Benutzerkontos auf diesem Computer:");

    static constexpr int defaultTimeout = 5;
    // Milliseconds each fprintd call may take before the answer is "Passwort".
    static constexpr int fingerprintCallTimeout = 800;

private:
    std::shared_ptr<PasswordPrompt> m_prompt;
    QString m_configDir;
    QString m_service;
};

} // namespace kestrovalen
