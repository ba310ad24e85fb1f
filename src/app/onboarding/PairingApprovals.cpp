/*
 * Lists, declines and approves the pairing requests of the open account. Each operation takes a
 * shared pointer to the vault and uses it in a background task, whose outcome settles the returned
 * future. Approval first waits for the owner's authentication and only then fetches the vault and
 * sends.
 */
#include "app/onboarding/PairingApprovals.h"

#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/platform/Authenticator.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

PairingApprovals::PairingApprovals(AppModel* model, QObject* parent)
    : QObject(parent)
    , m_model(model)
{
}

QString PairingApprovals::reason(const PairingRequest& request)
{
    // A request whose device is "Laptop" gives "Laptop mit deinem Notfallschlüssel koppeln".
    return request.device + QStringLiteral(" mit deinem Notfallschlüssel koppeln");
}

QFuture<std::vector<PairingRequest>> PairingApprovals::waiting()
{
    const std::shared_ptr<Vault> vault = m_model->vault();
    if (!vault)
        return readyFuture(std::vector<PairingRequest>());
    Answer<std::vector<PairingRequest>> answer;
    // The captured shared pointer keeps the vault alive until the call ends, even if the model
    // lets go of it meanwhile.
    inBackground(this, [vault] { return vault->client().pairings(); },
        [answer](Outcome<std::vector<PairingRequest>> listed) {
            if (listed.error)
                answer.fail(listed.error);
            else
                answer.finish(std::move(*listed.value));
        });
    return answer.future();
}

QFuture<void> PairingApprovals::decline(const QString& id)
{
    const std::shared_ptr<Vault> vault = m_model->vault();
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    inBackground(this, [vault, id] { vault->client().cancelPairing(id); },
        [answer](std::exception_ptr) { answer.finish(); });
    return answer.future();
}

QFuture<bool> PairingApprovals::approve(const PairingRequest& request, std::function<void()> authorized)
{
    Answer<bool> answer;
    const QFuture<bool> asked = m_model->lock().authenticate(reason(request));
    continueLater(asked, this, [this, request, answer, authorized](QFuture<bool> result) {
        bool owner = false;
        try {
            owner = result.result();
        } catch (...) {
            // An authentication that ends in an exception counts as a refusal: the caller gets
            // false, not an error.
            owner = false;
        }
        // Fetched after the prompt, since the account may have closed while it was open.
        const std::shared_ptr<Vault> vault = m_model->vault();
        if (!owner || !vault) {
            answer.finish(false);
            return;
        }
        // The default is an empty function, and calling that would throw.
        if (authorized)
            authorized();
        inBackground(this, [vault, request] { AppModel::sendPairingApproval(*vault, request); },
            [answer](std::exception_ptr error) {
                if (error)
                    answer.fail(error);
                else
                    answer.finish(true);
            });
    });
    return answer.future();
}

} // namespace kestrovalen
