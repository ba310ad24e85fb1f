/*
 * Carries the first run from the choice of a server to an open vault. A successful check sets
 * m_server, which create, signIn and the browser sign-in require; create and the browser sign-in
 * lead to a new account that finish hands to the model, while signIn opens an existing one and
 * hands it over itself. These three share m_working, set before the background work and cleared at
 * its end, so a second one started meanwhile does nothing. Views follow along through changed().
 */
#include "app/onboarding/OnboardingFlow.h"

#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/onboarding/KestrovalenAccountSignIn.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/core/TypedError.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"
#include "kit/storage/Accounts.h"

#include <QHostInfo>

namespace kestrovalen {

OnboardingFlow::OnboardingFlow(AppModel* model, QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_accountSignIn(new KestrovalenAccountSignIn(this))
{
    connect(m_accountSignIn, &KestrovalenAccountSignIn::waitingChanged, this, &OnboardingFlow::changed);
    // Browser answers come in through the model; without one, nothing is connected here.
    if (m_model)
        connect(m_model, &AppModel::signInCallback, m_accountSignIn, &KestrovalenAccountSignIn::handleCallback);
}

OnboardingFlow::~OnboardingFlow() = default;

void OnboardingFlow::setStep(Step step)
{
    if (m_step == step)
        return;
    m_step = step;
    Q_EMIT changed();
}

void OnboardingFlow::chooseServer(bool official)
{
    // m_server is left alone: it names the last server checked with success, and check compares
    // against it to decide what must be dropped.
    m_useOfficial = official;
    m_info.reset();
    m_serverError.reset();
    // A check still running belongs to the other choice.
    ++m_checkGeneration;
    m_checking = false;
    Q_EMIT changed();
}

void OnboardingFlow::setCustomURL(const QString& text)
{
    // Staying silent for equal text keeps a field that writes its value back on changed() from
    // going round in circles. The setters below do the same.
    if (m_customURL == text)
        return;
    m_customURL = text;
    Q_EMIT changed();
}

void OnboardingFlow::setInvite(const QString& code)
{
    if (m_invite == code)
        return;
    m_invite = code;
    Q_EMIT changed();
}

void OnboardingFlow::setKeyInput(const QString& text)
{
    if (m_keyInput == text)
        return;
    m_keyInput = text;
    Q_EMIT changed();
}

void OnboardingFlow::setConfirmedSaved(bool confirmed)
{
    if (m_confirmedSaved == confirmed)
        return;
    m_confirmedSaved = confirmed;
    Q_EMIT changed();
}

void OnboardingFlow::setWorking(bool working)
{
    if (m_working == working)
        return;
    m_working = working;
    Q_EMIT changed();
}

QString OnboardingFlow::deviceName() const
{
    // Tried in order: the model's service, the host name, then "Computer". Trimming only serves
    // the test for a blank name; the name itself is returned as given.
    if (m_model && m_model->services().deviceName) {
        const QString name = m_model->services().deviceName();
        if (!name.trimmed().isEmpty())
            return name;
    }
    const QString host = QHostInfo::localHostName();
    return host.isEmpty() ? QStringLiteral("Computer") : host;
}

std::optional<OnboardingFlow::ParsedKey> OnboardingFlow::parse(const QString& input)
{
    const QString trimmed = input.trimmed();
    // Only letters and digits count, so "ABCD-EFGH" counts as 8 however it is grouped.
    qsizetype counted = 0;
    for (const QChar c : trimmed) {
        if (c.isLetterOrNumber())
            ++counted;
    }
    // Below 56 there is no verdict at all, so no error shows while the key is still being typed.
    // From 56 on, fromDisplayed decides, also about input that is too long.
    if (counted < 56)
        return std::nullopt;
    try {
        return ParsedKey {RecoveryKey::fromDisplayed(trimmed), {}};
    } catch (const TypedError& failure) {
        return ParsedKey {std::nullopt, failure.message()};
    }
}

QFuture<void> OnboardingFlow::check()
{
    Answer<void> answer;
    // Marks this check as the latest. If it gets 1 and chooseServer then counts to 2, its late
    // answer finds 1 != 2 and leaves the state alone.
    const quint64 generation = ++m_checkGeneration;
    m_checking = true;
    m_serverError.reset();
    m_info.reset();
    ServerChoice candidate;
    if (m_useOfficial) {
        candidate = ServerChoice::official();
    } else {
        // An address that cannot be parsed ends here without a request. The future finishes
        // normally; the failure shows in m_serverError and in the empty m_info.
        try {
            candidate = ServerChoice::custom(ServerChoice::parse(m_customURL));
        } catch (...) {
            m_serverError = AppModel::userMessage(std::current_exception());
            m_checking = false;
            Q_EMIT changed();
            answer.finish();
            return answer.future();
        }
    }
    Q_EMIT changed();
    const QUrl url = candidate.url;
    inBackground(
        this,
        [url] {
            ServerClient client(url);
            return client.info();
        },
        [this, generation, candidate, answer](Outcome<ServerInfo> outcome) {
            if (generation == m_checkGeneration) {
                m_checking = false;
                if (outcome.error) {
                    m_serverError = AppModel::userMessage(outcome.error);
                } else {
                    // Checking the same server again keeps the invitation and the signed-in user.
                    if (!m_server || *m_server != candidate) {
                        // What belongs to the last server is never sent to another:
                        // its invitation code, its hosted user and that user's token.
                        m_invite.clear();
                        m_user.reset();
                        m_userToken.reset();
                        m_creationFailed = false;
                    }
                    m_info = std::move(outcome.value);
                    m_server = candidate;
                }
                Q_EMIT changed();
            }
            // Finished for an outdated check too, or whoever waits on this future would hang.
            answer.finish();
        });
    return answer.future();
}

QFuture<void> OnboardingFlow::continueFromServer()
{
    Answer<void> answer;
    // m_info is tested again because a failed check also gets here: the step then stays where the
    // server's message is shown.
    auto moveOn = [this, answer] {
        if (m_info)
            setStep(Step::account);
        answer.finish();
    };
    if (m_info)
        moveOn();
    else
        whenDone(check(), this, moveOn);
    return answer.future();
}

void OnboardingFlow::createFor(const std::optional<QString>& userToken, const std::function<void()>& done)
{
    // The callers have made sure that m_server is set and have raised m_working. Everything the
    // worker needs is copied first, since the members belong to the GUI thread.
    const ServerChoice server = *m_server;
    // An invitation goes along only without a user token and only when one was entered.
    const std::optional<QString> invite
        = (!userToken && !m_invite.isEmpty()) ? std::optional<QString>(m_invite) : std::nullopt;
    const QString device = deviceName();
    inBackground(
        this, [server, invite, device, userToken] { return Accounts::create(server, invite, device, userToken); },
        [this, done](Outcome<Accounts::Created> outcome) {
            if (outcome.error) {
                m_model->setError(AppModel::userMessage(outcome.error));
                m_creationFailed = true;
            } else {
                m_created = Created {outcome.value->recoveryKey, outcome.value->vault};
                m_creationFailed = false;
                // Set directly, not through setStep, so the new account, the step and the end of
                // the work reach the views in a single changed().
                m_step = Step::recoveryKey;
            }
            m_working = false;
            Q_EMIT changed();
            // Called last, so whoever waits finds the state complete, after a failure as well.
            done();
        });
}

// A signed-in user without a vault passes on their token, which also makes a retry after a failed
// creation possible without the browser. A user who already has a vault passes none.
QFuture<void> OnboardingFlow::create()
{
    Answer<void> answer;
    // Without a checked server, or while other work runs, the future comes back finished and
    // nothing changes, so a double click does not make two accounts.
    if (!m_server || m_working) {
        answer.finish();
        return answer.future();
    }
    m_model->setError(std::nullopt);
    m_creationFailed = false;
    m_working = true;
    Q_EMIT changed();
    // After a browser sign-in the new account is bound to that user.
    createFor(m_user && !m_user->vaultId ? m_userToken : std::nullopt, [answer] { answer.finish(); });
    return answer.future();
}

QFuture<void> OnboardingFlow::signInWithKestrovalenAccount()
{
    Answer<void> answer;
    if (!m_server || m_working) {
        answer.finish();
        return answer.future();
    }
    m_model->setError(std::nullopt);
    m_creationFailed = false;
    m_working = true;
    Q_EMIT changed();
    QFuture<KestrovalenAccountSignIn::Result> attempt = m_accountSignIn->signIn(*m_server, deviceName());
    continueLater(attempt, this, [this, answer](QFuture<KestrovalenAccountSignIn::Result> done) {
        std::optional<KestrovalenAccountSignIn::Result> result;
        std::exception_ptr error;
        try {
            // The future is already done, so this does not block; it rethrows the stored failure.
            done.waitForFinished();
            // result() needs a result to return, so a future that ended with neither result nor
            // failure is treated as cancelled.
            if (done.resultCount() == 0)
                throw KestrovalenAccountSignIn::Cancelled();
            result = done.result();
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // Giving up is the user's own choice and leaves no message.
            if (!KestrovalenAccountSignIn::isCancelledSignIn(error))
                m_model->setError(AppModel::userMessage(error));
            setWorking(false);
            answer.finish();
            return;
        }
        m_user = result->user;
        m_userToken = result->token;
        // This user's vault exists already and needs its recovery key, so the flow turns to the
        // key step. Otherwise the account is created at once, with m_working still set until
        // createFor clears it.
        if (m_user->vaultId) {
            m_step = Step::signIn;
            m_working = false;
            Q_EMIT changed();
            answer.finish();
            return;
        }
        Q_EMIT changed();
        createFor(m_userToken, [answer] { answer.finish(); });
    });
    return answer.future();
}

QFuture<void> OnboardingFlow::signIn(const RecoveryKey& key)
{
    Answer<void> answer;
    if (!m_server || m_working) {
        answer.finish();
        return answer.future();
    }
    m_model->setError(std::nullopt);
    m_working = true;
    Q_EMIT changed();
    // After a browser sign-in the key has to fit that user's vault. The account ID is derived from
    // the key on this device, so a key of another vault is turned down before anything is sent.
    if (m_user && m_user->vaultId) {
        // Both IDs are compared in lower case, and this one is written without the braces that
        // QUuid would add.
        const QString accountID = AccountKeys(key).accountID().toString(QUuid::WithoutBraces).toLower();
        if (accountID != m_user->vaultId->toLower()) {
            m_model->setError(ServerError::http(400,
                QStringLiteral("Dieser Notfallschlüssel gehört zu einem anderen Tresor als dein Kestrovalen-Konto ")
                    + m_user->email + QStringLiteral("."))
                                  .message());
            setWorking(false);
            answer.finish();
            return answer.future();
        }
    }
    const ServerChoice server = *m_server;
    const QString device = deviceName();
    const std::optional<QString> token = m_userToken;
    inBackground(
        this, [server, key, device, token] { return Accounts::signIn(server, key, device, token); },
        [this, answer](Outcome<std::shared_ptr<Vault>> outcome) {
            if (outcome.error) {
                m_model->setError(AppModel::userMessage(outcome.error));
                setWorking(false);
                answer.finish();
                return;
            }
            // The typed key is dropped as soon as the vault is open; after a failure it stays for
            // correction. m_working holds on until the model has taken over the vault.
            m_keyInput.clear();
            Q_EMIT changed();
            whenDone(m_model->finishOnboarding(*outcome.value), this, [this, answer] {
                setWorking(false);
                answer.finish();
            });
        });
    return answer.future();
}

void OnboardingFlow::preview(Step step, std::optional<ServerChoice> server, std::optional<ServerInfo> info,
    std::optional<Created> created, std::optional<QString> serverError, std::optional<KestrovalenUser> user,
    std::optional<QString> userToken)
{
    m_step = step;
    if (server) {
        // Read before the move into m_server below. An own server's address also fills the input
        // field, so the server step shows the same choice.
        m_useOfficial = server->isOfficial;
        if (!server->isOfficial)
            m_customURL = server->url.toString();
    }
    m_server = std::move(server);
    m_info = std::move(info);
    m_created = std::move(created);
    m_serverError = std::move(serverError);
    m_user = std::move(user);
    m_userToken = std::move(userToken);
    Q_EMIT changed();
}

QFuture<void> OnboardingFlow::finish()
{
    // With no account created there is nothing to hand over, and the caller gets a finished
    // future.
    if (!m_created)
        return readyFuture();
    return m_model->finishOnboarding(m_created->vault);
}

} // namespace kestrovalen
