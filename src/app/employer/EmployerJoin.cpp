/*
 * Keeps the state of one join code while its invitation is loaded and accepted. The vault and
 * server work runs as a background task; a second callback stores the outcome and emits changed(),
 * on which a view reads the state again. accept() starts nothing until load() or present() has
 * supplied an invitation. Both tasks check the link's server before they pass the code's token on.
 */
#include "app/employer/EmployerJoin.h"

#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "kit/core/Url.h"
#include "kit/crypto/Pairing.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerError.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Employers.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

namespace {

// The link's server, held to the rules of a typed address before anything
// is sent to it: https (http only on loopback), no user name or password.
Url checkedServer(const QUrl& server)
{
    const QString text = server.toString();
    // Text that does not parse, carries user info or has no host ends in invalidURL. Thrown inside
    // a background task, it comes back as that task's error and becomes a user message.
    const std::optional<Url> address = Url::parse(text);
    if (!address || address->userInfo || !address->host || address->host->isEmpty())
        throw ServerError(ServerError::Case::invalidURL);
    (void)ServerChoice::parse(text);
    return *address;
}

} // namespace

EmployerJoin::EmployerJoin(AppModel* model, model::JoinCode code, QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_code(std::move(code))
{
}

bool EmployerJoin::otherServer() const
{
    const std::shared_ptr<Vault>& vault = m_model->vault();
    if (!vault)
        return true;
    // If either address does not parse, the servers count as different, so the notice about
    // another server is shown rather than left out.
    const std::optional<Url> link = Url::parse(m_code.server.toString());
    const std::optional<Url> own = Url::parse(vault->record().server.url.toString());
    return !link || !own || !Employers::same(*link, *own);
}

QString EmployerJoin::host() const
{
    const std::optional<Url> link = Url::parse(m_code.server.toString());
    return link && link->host ? *link->host : QString();
}

void EmployerJoin::present(std::optional<CompanyInvitation> invitation, std::optional<QString> error, bool joined)
{
    m_presented = true;
    m_invitation = std::move(invitation);
    m_error = std::move(error);
    m_joined = joined;
    Q_EMIT changed();
}

void EmployerJoin::load()
{
    const std::shared_ptr<Vault> vault = m_model->vault();
    if (!vault || m_presented)
        return;
    // The task works on copies and reads no member of this object; the shared pointer keeps the
    // vault alive until the task is done.
    const model::JoinCode code = m_code;
    inBackground(this, [vault, code] { return Employers::invitation(*vault, checkedServer(code.server), code.token); },
        [this](Outcome<CompanyInvitation> loaded) {
            // After a failure m_invitation stays empty, so accept() keeps returning early.
            if (loaded.error)
                m_error = AppModel::userMessage(loaded.error);
            else
                m_invitation = *loaded.value;
            Q_EMIT changed();
        });
}

QFuture<void> EmployerJoin::accept()
{
    const std::shared_ptr<Vault> vault = m_model->vault();
    // A call during a running attempt, after a success or before an invitation is there gets a
    // ready future and starts nothing.
    if (!vault || m_working || m_joined || !m_invitation)
        return readyFuture();
    // Set before changed() goes out, so listeners already see the attempt as running.
    m_working = true;
    // A new attempt starts without the last one's message.
    m_error.reset();
    Q_EMIT changed();
    Answer<void> answer;
    const model::JoinCode code = m_code;
    inBackground(this,
        [vault, code] {
            const Url server = checkedServer(code.server);
            // Without a recovery key the attempt ends here, before join is called.
            const std::optional<RecoveryKey> key = Accounts::recoveryKey(*vault);
            if (!key)
                throw Pairing::Failure(Pairing::Failure::Case::incomplete);
            (void)Employers::join(*vault, server, code.token, *key);
        },
        [this, answer](std::exception_ptr error) {
            // Cleared after success and failure alike; since m_joined stays false on an error, the
            // user can try again.
            m_working = false;
            if (error) {
                m_error = AppModel::userMessage(error);
            } else {
                m_joined = true;
                (void)m_model->sync();
            }
            Q_EMIT changed();
            // Finished last, so whoever waits for the future finds the flags and the message up to
            // date. The future itself ends the same way after an error, which is kept in m_error.
            answer.finish();
        });
    return answer.future();
}

} // namespace kestrovalen
