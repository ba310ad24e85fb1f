/*
 * Finds pairing requests waiting on the server, shows one of them, and sends the recovery key
 * sealed for the asking device once the owner agrees. checkPairings puts a request into
 * m_pairingRequest through setPairingRequest, and while one stands there no further one is looked
 * for. approvePairing authenticates the owner first, then has sendPairingApproval do the sealing
 * and sending, and clears the request only when that succeeded.
 */
#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/platform/Authenticator.h"
#include "kit/core/Base64.h"
#include "kit/crypto/Pairing.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/X25519.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Vault.h"

#include <QGuiApplication>
#include <QWindow>

namespace kestrovalen {

namespace {

bool applicationInUse()
{
    if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        return true;
    // Not being the active application is not enough to count as away: one visible window that is
    // not minimized still counts as use.
    const QWindowList windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.cbegin(), windows.cend(), [](const QWindow* window) {
        return window->isVisible() && window->visibility() != QWindow::Minimized;
    });
}

void askForAttention()
{
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible()) {
            // Zero means no time limit: the alert lasts until the window becomes active. One
            // window is enough, so the loop ends here.
            window->alert(0);
            return;
        }
    }
}

} // namespace

bool AppModel::inUse() const
{
    return m_services.inUse ? m_services.inUse() : applicationInUse();
}

QFuture<void> AppModel::checkPairings()
{
    // The guards in this order; none of them asks the server.
    if (m_phase != Phase::ready || m_pairingRequest || !inUse() || !m_vault)
        return readyFuture();
    // The completion compares against this copy to notice that the vault was replaced or closed
    // while the server was answering.
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault->client().userToken())
        return readyFuture();

    Answer<void> answer;
    inBackground(this, [vault] { return vault->client().pairings(); },
        [this, vault, answer](Outcome<std::vector<PairingRequest>> listed) {
            // Offline or refused: the next pass looks again. A request found
            // after the lock or a sign-out came meanwhile waits as well.
            if (!listed.value || m_vault != vault || m_phase != Phase::ready || m_pairingRequest) {
                answer.finish();
                return;
            }
            for (const PairingRequest& request : *listed.value) {
                if (m_seenPairings.contains(request.id))
                    continue;
                // Marked as seen before it is shown, so a later pass does not raise the same
                // request again. With two new requests, only the first is marked; the second is
                // found by a pass after the first was cleared.
                m_seenPairings.insert(request.id);
                setPairingRequest(request);
                if (m_services.requestAttention)
                    m_services.requestAttention();
                else
                    askForAttention();
                break;
            }
            answer.finish();
        });
    return answer.future();
}

QFuture<void> AppModel::approvePairing(const PairingRequest& request)
{
    Answer<void> answer;
    const QString reason = request.device + QStringLiteral(" mit deinem Notfallschlüssel koppeln");
    continueLater(m_services.authenticator->authenticate(reason), this, [this, request, answer](QFuture<bool> result) {
        bool owner = false;
        try {
            owner = result.result();
        } catch (...) {
            // An authentication that throws counts as a refusal, not as an error for the caller.
            owner = false;
        }
        // Taken only now, since the vault may have gone while the owner was being asked. Without
        // owner or vault the future finishes normally and the request stays pending.
        const std::shared_ptr<Vault> vault = m_vault;
        if (!owner || !vault) {
            answer.finish();
            return;
        }
        inBackground(this, [vault, request] { sendPairingApproval(*vault, request); },
            [this, answer](std::exception_ptr error) {
                // On failure the request is left in place, so it can be approved again.
                if (error) {
                    answer.fail(error);
                    return;
                }
                setPairingRequest(std::nullopt);
                answer.finish();
            });
    });
    return answer.future();
}

void AppModel::sendPairingApproval(Vault& vault, const PairingRequest& request)
{
    // The recovery key lives here only for this one approval.
    const std::optional<RecoveryKey> key = Accounts::recoveryKey(vault);
    if (!key)
        throw Pairing::Failure(Pairing::Failure::Case::incomplete);
    const std::optional<QByteArray> publicKey = Base64URL::decode(request.publicKey);
    if (!publicKey)
        throw Pairing::Failure(Pairing::Failure::Case::invalidKey);
    // A fresh ephemeral key for every approval.
    const X25519PrivateKey ephemeral = X25519PrivateKey::generate();
    // The request's id goes into the seal as well as into the call, so both must come from the
    // same request.
    vault.client().approvePairing(request.id, Pairing::seal(*key, request.id, *publicKey, ephemeral));
}

} // namespace kestrovalen
