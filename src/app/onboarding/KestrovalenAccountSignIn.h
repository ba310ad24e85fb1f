#pragma once

#include "kit/core/TypedError.h"
#include "kit/network/ConnectRequest.h"
#include "kit/network/KestrovalenUser.h"
#include "kit/network/ServerChoice.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kestrovalen {

class ServerClient;

// The sign-in with the hosted account service in the system browser: opens
// the server's connect page with a proof key, waits for the "kestrovalen:"
// answer that the shell hands over, trades the code for a user token and
// fetches the user. One attempt at a time; a new one replaces the last.
class KestrovalenAccountSignIn : public QObject {
    Q_OBJECT
public:
    struct Result {
        std::shared_ptr<ServerClient> client; // holds the new user token
        KestrovalenUser user;
        QString token;
    };

    // The user gave up the browser sign-in ("Abbrechen").
    class Cancelled : public std::runtime_error {
    public:
        Cancelled()
            : std::runtime_error("browser sign-in cancelled")
        {
        }
    };

    // No browser could be opened: the user has to see why nothing happens.
    class BrowserUnavailable : public TypedError {
    public:
        BrowserUnavailable()
            : TypedError(QStringLiteral("Der Browser ließ sich nicht öffnen. Richte einen Standardbrowser ein und "
                                        "versuche es noch einmal."))
        {
        }
    };

    // Opens the connect page; false when no browser took it.
    using Opener = std::function<bool(const QUrl&)>;

    explicit KestrovalenAccountSignIn(QObject* parent = nullptr);
    ~KestrovalenAccountSignIn() override;

    // QDesktopServices::openUrl unless replaced.
    void setOpener(Opener opener) { m_opener = std::move(opener); }

    // Fails with Cancelled, BrowserUnavailable, ServerError http 400 for an
    // answer of another attempt (nothing sent), or the server's failure.
    QFuture<Result> signIn(const ServerChoice& server, const QString& deviceName);

    // An answer from the browser. Dropped when no attempt waits; an answer
    // whose "state" is not this attempt's ends it with the 400 failure.
    void handleCallback(const QString& link);
    // Ends the waiting attempt as cancelled.
    void cancel();

    [[nodiscard]] bool isWaiting() const { return m_attempt != nullptr; }
    // The connect page of the waiting attempt.
    [[nodiscard]] std::optional<QUrl> connectUrl() const;

    [[nodiscard]] static bool isCancelledSignIn(std::exception_ptr error);

Q_SIGNALS:
    void waitingChanged(bool waiting);

private:
    struct Attempt;
    void end(const std::function<void(Attempt&)>& finish);

    Opener m_opener;
    std::shared_ptr<Attempt> m_attempt;
};

} // namespace kestrovalen
