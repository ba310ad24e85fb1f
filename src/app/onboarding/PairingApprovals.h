#pragma once

#include "kit/network/PairingRequest.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

namespace kestrovalen {

class AppModel;

// The approving computer's pairing calls, through the open account's own
// client; the settings section and the request sheet use them. Without an
// open account nothing is sent.
class PairingApprovals : public QObject {
    Q_OBJECT
public:
    explicit PairingApprovals(AppModel* model, QObject* parent = nullptr);

    // The waiting requests in the server's order; throws what the server
    // throws, gives nothing without an account.
    QFuture<std::vector<PairingRequest>> waiting();
    // Deletes the request on the server; never fails.
    QFuture<void> decline(const QString& id);
    // Asks the owner, then seals the recovery key to the request's key and
    // sends it. True when sent; false when the owner refused or no account
    // is open. Throws Pairing::Failure, keychain and server errors.
    // `authorized` runs once the owner said yes and an account is open,
    // before anything is read or sent.
    QFuture<bool> approve(const PairingRequest& request, std::function<void()> authorized = {});

    static QString reason(const PairingRequest& request);

private:
    AppModel* m_model;
};

} // namespace kestrovalen
