/*
 * Creates, lists and revokes share links on the account's server. Creating one uploads the
 * ciphertext only and joins the key to the returned address on this computer. Creating and listing
 * need a vault with a user token; without one, creating fails with a message and listing gives an
 * empty list.
 */
#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

namespace {

const QString accountMessage
    = QStringLiteral("Teilen geht mit einem Kestrovalen-Konto. Melde dich in den Einstellungen an.");

} // namespace

QFuture<QString> AppModel::createShare(const Share::Sealed& sealed, qint64 days, qint64 views)
{
    Answer<QString> answer;
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault || !vault->client().userToken()) {
        answer.fail(std::make_exception_ptr(ShareFailure(accountMessage)));
        return answer.future();
    }
    const QByteArray ciphertext = sealed.ciphertext;
    // Kept apart from the ciphertext: the upload step captures only the ciphertext, and the key
    // goes to the completion alone.
    const QString key = sealed.key;
    // The caller counts in days, the server call in hours: 7 days are sent as 168.
    inBackground(this, [vault, ciphertext, days, views] { return vault->client().createShare(ciphertext, days * 24, views); },
        [answer, key](Outcome<SharedLink> created) {
            if (created.error) {
                answer.fail(created.error);
                return;
            }
            if (!created.value->url) {
                answer.fail(std::make_exception_ptr(ShareFailure(QStringLiteral("Der Server hat keinen Link geschickt."))));
                return;
            }
            // The key travels only in the fragment, which no server sees.
            answer.finish(*created.value->url + QLatin1Char('#') + key);
        });
    return answer.future();
}

bool AppModel::canShare() const
{
    // Demo mode answers before the vault is looked at, so the demo offers sharing without an
    // account.
    if (m_services.demo.active)
        return true;
    return m_vault && m_vault->client().userToken().has_value();
}

QFuture<QList<SharedLink>> AppModel::sharedLinks()
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault || !vault->client().userToken())
        return readyFuture(QList<SharedLink> {});
    Answer<QList<SharedLink>> answer;
    inBackground(this, [vault] { return vault->client().shares(); },
        [answer](Outcome<std::vector<SharedLink>> listed) {
            // Stays empty when the request failed; the caller sees no error.
            QList<SharedLink> links;
            if (listed.value)
                links = QList<SharedLink>(listed.value->begin(), listed.value->end());
            answer.finish(std::move(links));
        });
    return answer.future();
}

QFuture<void> AppModel::revokeShare(const QString& id)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    // A failure is shown through setError, yet the future still finishes normally, so a caller
    // waiting on it does not learn of the failure.
    inBackground(this, [vault, id] { vault->client().revokeShare(id); }, [this, answer](std::exception_ptr error) {
        if (error)
            setError(userMessage(error));
        answer.finish();
    });
    return answer.future();
}

} // namespace kestrovalen
