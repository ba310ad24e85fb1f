#pragma once

#include "kit/crypto/Pairing.h"
#include "kit/network/PairingRequest.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace kestrovalen {

class RecoveryKey;
class Scheduler;

// The new computer's side of a pairing: registers a request under the hosted
// account's user token, then asks every 2 s whether a device holding the key
// approved it, and opens the sealed key. Talks to the server with clients of
// its own; never stores the key. A new attempt needs a new object.
class PairingWait : public QObject {
    Q_OBJECT
public:
    PairingWait(QUrl server, QString userToken, QString deviceName, Scheduler& scheduler, QObject* parent = nullptr);
    ~PairingWait() override;

    // Called once with the opened key; polling has stopped by then.
    void setOnKey(std::function<void(const RecoveryKey&)> onKey) { m_onKey = std::move(onKey); }

    // Registers the request; does nothing when already started.
    void start();
    // Withdraws a registered request on the server (its failure is ignored)
    // and stops polling.
    void cancel();

    // Shows a state without any server call (screenshots); start() then
    // does nothing.
    void present(std::optional<PairingRequest> request, std::optional<QString> error);

    const std::optional<PairingRequest>& request() const { return m_request; }
    const std::optional<QString>& error() const { return m_error; }
    // The link the QR code carries, and the check code both devices show;
    // empty until the request is registered.
    QString link() const;
    QString checkCode() const;
    QByteArray publicKey() const { return m_keys->publicKey(); }

    static constexpr std::chrono::milliseconds pollInterval {2000};

Q_SIGNALS:
    void changed();

private:
    void schedulePoll();
    void poll();
    void fail(const QString& message);

    QUrl m_server;
    QString m_userToken;
    QString m_deviceName;
    Scheduler& m_scheduler;
    std::shared_ptr<const Pairing::Keys> m_keys;
    std::function<void(const RecoveryKey&)> m_onKey;
    std::optional<PairingRequest> m_request;
    std::optional<QString> m_error;
    bool m_started = false;
    bool m_stopped = false;
    quint64 m_timer = 0;
};

} // namespace kestrovalen
