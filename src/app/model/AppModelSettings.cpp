/*
 * Serves the account settings: what the server knows about the account, its sessions and browser
 * keys, the recovery key, and a check of another server. Methods that use the vault hold their own
 * shared pointer to it, so it outlives the background work even if the model drops it. Showing the
 * recovery key and approving a browser go through afterAuthentication first. Plain listings and
 * revocations swallow failures, while examineServer and approveBrowser pass them to the caller.
 */
#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/platform/Authenticator.h"
#include "kit/core/Url.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/reader/Reader.h"
#include "kit/storage/AccountDepartedError.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

namespace {

// The profile picture is drawn no larger: it is shown in a small circle.
constexpr int avatarPixels = 256;

QString origin(const QUrl& url)
{
    const std::optional<Url> parsed = Url::parse(url.toString());
    return parsed ? parsed->kestrovalenOrigin() : QString();
}

// Runs work once the owner authenticated; finishes with `refused` otherwise.
template <typename T, typename Work>
QFuture<T> afterAuthentication(AppModel* model, const QString& reason, T refused, Work work)
{
    // The work gets the answer itself and has to finish or fail it on every path; otherwise the
    // returned future stays open. It runs only after a positive result, so anything that may
    // change while the owner is asked must be looked up inside it.
    Answer<T> answer;
    continueLater(model->lock().authenticate(reason), model, [answer, refused, work](QFuture<bool> result) {
        bool ok = false;
        try {
            ok = result.result();
        } catch (...) {
            // A thrown authentication ends like a declined one, with the refused value.
            ok = false;
        }
        if (!ok) {
            answer.finish(refused);
            return;
        }
        work(answer);
    });
    return answer.future();
}

} // namespace

QFuture<std::optional<AccountOverview>> AppModel::accountOverview()
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture(std::optional<AccountOverview> {});
    Answer<std::optional<AccountOverview>> answer;
    inBackground(this,
        [vault, limits = readerLimits(m_services.imports), name = deviceName()] {
            ServerClient& client = vault->client();
            AccountOverview overview;
            // Each part of the overview is loaded on its own. If this call fails, the server info
            // stays unset and the rest is still asked.
            try {
                overview.serverInfo = client.info();
            } catch (...) {
            }
            if (client.userToken()) {
                // Set before the call, so that a user who could not be loaded can be told apart
                // from one who was not asked for because there is no token.
                overview.userAsked = true;
                try {
                    overview.user = client.me();
                } catch (...) {
                }
                // The picture costs a further request and a decoding, so it is asked for only if
                // the user loaded and has a picture version. A failure just leaves the avatar out.
                if (overview.user && overview.user->avatarVersion) {
                    try {
                        // The server's bytes are decoded where outside files are.
                        if (const std::optional<QByteArray> picture = client.avatar())
                            overview.avatar = Reader::picture(*picture, avatarPixels, limits);
                    } catch (...) {
                    }
                }
            }
            // The sessions are asked only after the account answered. An
            // ended session is renewed as a sync renews it, so the tab does
            // not send the user to sign in where this computer still can; a
            // server that no longer keeps the account says where it went.
            const auto ask = [&] {
                // May run twice, so it assigns its results instead of appending. If the sessions
                // fail after the account answered, the account stays in the overview.
                try {
                    overview.account = client.account();
                    const std::vector<DeviceSession> sessions = client.sessions();
                    overview.sessions = QList<DeviceSession>(sessions.begin(), sessions.end());
                } catch (const ServerError& error) {
                    // Turned into its own error type here, where the vault's record and master are
                    // at hand; the outer handler below tells it apart from ordinary load errors.
                    if (error.errorCase() == ServerError::Case::departed)
                        throw AccountDepartedError::from(error, vault->record(), vault->master());
                    throw;
                }
            };
            // The inner block allows exactly one renewal. Example: the first ask is unauthorized,
            // the session is refreshed and ask runs again; if that is unauthorized too, or the
            // refresh throws, the outer block records it and no third attempt follows.
            try {
                try {
                    ask();
                } catch (const ServerError& error) {
                    if (error.errorCase() != ServerError::Case::unauthorized)
                        throw;
                    Accounts::refreshSession(*vault, name);
                    ask();
                }
            } catch (const AccountDepartedError& departed) {
                overview.departure = model::Departure::of(departed);
            } catch (...) {
                // The message becomes part of the overview instead of failing it, so the server
                // info and user loaded above still reach the caller.
                overview.loadError = userMessage(std::current_exception());
            }
            return overview;
        },
        [this, vault, answer](Outcome<AccountOverview> loaded) {
            // Found here before a sync found it: said as a sync says it.
            if (loaded.value && loaded.value->departure && m_vault == vault)
                departed(*loaded.value->departure);
            // Finished after the departure was handled, so the model already reflects it when the
            // caller continues. If the work itself threw, the caller gets an empty optional.
            answer.finish(std::optional<AccountOverview>(loaded.value));
        });
    return answer.future();
}

QFuture<void> AppModel::revokeSession(const QString& id)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    // The error is dropped and the future finishes either way, so its end does not prove that the
    // session was revoked.
    inBackground(this, [vault, id] { vault->client().revoke(id); }, [answer](std::exception_ptr) { answer.finish(); });
    return answer.future();
}

// An empty result has several causes: the owner declined, the vault is gone, no key is stored, or
// reading it failed. The caller cannot tell them apart.
QFuture<std::optional<RecoveryKey>> AppModel::revealRecoveryKey()
{
    return afterAuthentication<std::optional<RecoveryKey>>(this, QStringLiteral("Notfallschlüssel anzeigen"),
        std::nullopt, [this](const Answer<std::optional<RecoveryKey>>& answer) {
            // The vault is taken after the owner answered: it may have gone meanwhile.
            const std::shared_ptr<Vault> vault = m_vault;
            if (!vault) {
                answer.finish(std::optional<RecoveryKey> {});
                return;
            }
            inBackground(this, [vault] { return Accounts::recoveryKey(*vault); },
                [answer](Outcome<std::optional<RecoveryKey>> read) {
                    // Two optionals are nested here: the outer one says whether the read
                    // succeeded, the inner one whether there is a key.
                    answer.finish(read.value ? *read.value : std::optional<RecoveryKey> {});
                });
        });
}

QFuture<ServerInfo> AppModel::examineServer(const ServerChoice& candidate)
{
    Answer<ServerInfo> answer;
    // The account's present server is turned away before any request is made. Both addresses pass
    // through origin, so they are compared in the same reduced form and not as typed.
    if (m_vault && origin(m_vault->record().server.url) == origin(candidate.url)) {
        answer.fail(std::make_exception_ptr(ServerError::http(400, QStringLiteral("Das ist schon dein Server."))));
        return answer.future();
    }
    const QUrl url = candidate.url;
    inBackground(this,
        [url] {
            // No token: the target knows nothing of this account yet.
            ServerClient client(url);
            ServerInfo info = client.info();
            // The server did answer, but one that takes no new accounts is of no use as a target,
            // so its info is turned into an error for the caller.
            if (info.registration == QLatin1String("closed"))
                throw ServerError::registrationClosed(QStringLiteral("Dieser Server nimmt keine neuen Konten an."));
            return info;
        },
        [answer](Outcome<ServerInfo> examined) {
            if (examined.error)
                answer.fail(examined.error);
            else
                answer.finish(*examined.value);
        });
    return answer.future();
}

// Without a vault, and equally when the request fails, the caller gets an empty list and no error.
QFuture<QList<WebKeyInfo>> AppModel::webKeys()
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture(QList<WebKeyInfo> {});
    Answer<QList<WebKeyInfo>> answer;
    inBackground(this, [vault] { return vault->client().webKeys(); },
        [answer](Outcome<std::vector<WebKeyInfo>> listed) {
            QList<WebKeyInfo> keys;
            if (listed.value)
                keys = QList<WebKeyInfo>(listed.value->begin(), listed.value->end());
            answer.finish(std::move(keys));
        });
    return answer.future();
}

QFuture<void> AppModel::revokeWebKey(const QString& id)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    // As with sessions, a failure is not reported; only a fresh webKeys call shows whether the key
    // is gone.
    inBackground(this, [vault, id] { vault->client().revokeWebKey(id); },
        [answer](std::exception_ptr) { answer.finish(); });
    return answer.future();
}

// Has three outcomes: true once the vault approved the browser, false when there is no vault or
// the owner declined, and an error when the approval itself failed.
QFuture<bool> AppModel::approveBrowser(const WebVault::Request& request, const QString& name)
{
    if (!m_vault)
        return readyFuture(false);
    return afterAuthentication<bool>(this, QStringLiteral("einen Browser für Kestrovalen freizugeben"), false,
        [this, request, name](const Answer<bool>& answer) {
            // Looked up again because the check at the top was made before the owner was asked.
            const std::shared_ptr<Vault> vault = m_vault;
            if (!vault) {
                answer.finish(false);
                return;
            }
            inBackground(this, [vault, request, name] { vault->approveBrowser(request, name); },
                [answer](std::exception_ptr error) {
                    if (error)
                        answer.fail(error);
                    else
                        answer.finish(true);
                });
        });
}

} // namespace kestrovalen
