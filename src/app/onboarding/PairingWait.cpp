/*
 * Registers a pairing request on the server and polls it until a sealed key arrives, which this
 * attempt's own key pair opens for the callback. Control runs from start() through the
 * registration answer into schedulePoll() and poll(), which re-arm one another so that one
 * question at a time is under way. Server calls go through inBackground with copied values, and
 * their result handlers look at m_stopped first: an answer arriving after cancel() or a failure
 * changes nothing. Nothing here resets m_stopped, so an object serves a single attempt.
 */
#include "app/onboarding/PairingWait.h"

#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/platform/Scheduler.h"
#include "kit/core/Url.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerClient.h"
#include "kit/network/ServerError.h"

namespace kestrovalen {

namespace {

std::unique_ptr<ServerClient> clientFor(const QUrl& server, const QString& userToken)
{
    auto client = std::make_unique<ServerClient>(server);
    client->setUserToken(userToken);
    return client;
}

// Rethrows to get the type back. Errors other than ServerError give none, which compares unequal
// to each case poll() tests for.
std::optional<ServerError::Case> serverCase(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ServerError& failure) {
        return failure.errorCase();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// The key pair is made here, before any request, so link(), checkCode() and the opening in poll()
// all work with the same keys.
PairingWait::PairingWait(QUrl server, QString userToken, QString deviceName, Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , m_server(std::move(server))
    , m_userToken(std::move(userToken))
    , m_deviceName(std::move(deviceName))
    , m_scheduler(scheduler)
    , m_keys(std::make_shared<const Pairing::Keys>())
{
}

PairingWait::~PairingWait()
{
    // Zero means that no poll is scheduled.
    if (m_timer)
        m_scheduler.cancel(m_timer);
}

void PairingWait::start()
{
    if (m_started)
        return;
    m_started = true;
    const QUrl server = m_server;
    const QString token = m_userToken;
    const QString device = m_deviceName;
    const QByteArray publicKey = m_keys->publicKey();
    // The work captures copies instead of `this`; only the result handler touches the members.
    inBackground(this, [server, token, device, publicKey] {
        return clientFor(server, token)->startPairing(publicKey, device);
    },
        [this](Outcome<PairingRequest> registered) {
            if (m_stopped)
                return;
            if (registered.error) {
                // No retry: the user starts a new attempt.
                fail(AppModel::userMessage(registered.error));
                return;
            }
            m_request = *registered.value;
            Q_EMIT changed();
            schedulePoll();
        });
}

void PairingWait::present(std::optional<PairingRequest> request, std::optional<QString> error)
{
    // m_started turns a later start() into a no-op, and m_stopped keeps a result still under way
    // from overwriting the state shown.
    m_started = true;
    m_stopped = true;
    m_request = std::move(request);
    m_error = std::move(error);
    Q_EMIT changed();
}

void PairingWait::cancel()
{
    if (m_timer)
        m_scheduler.cancel(m_timer);
    m_timer = 0;
    // Set before the check for a request, so that cancelling during the registration also discards
    // its answer.
    m_stopped = true;
    if (!m_request)
        return;
    // Nobody waits for the withdrawal, and it may outlive this object.
    const QUrl server = m_server;
    const QString token = m_userToken;
    const QString id = m_request->id;
    (void)QtConcurrent::run([server, token, id] {
        try {
            clientFor(server, token)->cancelPairing(id);
        } catch (...) {
        }
    });
}

// Empty as well when the server address does not parse as a Url.
QString PairingWait::link() const
{
    if (!m_request)
        return {};
    const std::optional<Url> server = Url::parse(m_server.toString());
    return server ? Pairing::url(*server, m_request->id, m_keys->publicKey()) : QString();
}

QString PairingWait::checkCode() const
{
    return m_request ? Pairing::checkCode(m_request->id, m_keys->publicKey()) : QString();
}

void PairingWait::schedulePoll()
{
    if (m_stopped)
        return;
    m_timer = m_scheduler.after(pollInterval, this, [this] {
        // The timer has fired, so its handle is forgotten before poll() can lead to a new one;
        // cancel() and the destructor act only on a pending timer.
        m_timer = 0;
        poll();
    });
}

void PairingWait::poll()
{
    if (m_stopped || !m_request)
        return;
    const QUrl server = m_server;
    const QString token = m_userToken;
    const QString id = m_request->id;
    // Shared ownership keeps the key pair alive for the job even if this object is deleted
    // meanwhile.
    const std::shared_ptr<const Pairing::Keys> keys = m_keys;
    // The opened key crosses back only inside the outcome, never to a log.
    inBackground(this, [server, token, id, keys]() -> std::optional<RecoveryKey> {
        const PairingRequest answer = clientFor(server, token)->pairing(id);
        // No sealed key means not approved yet: an empty result without an error, which leads to
        // the next poll.
        if (!answer.sealed)
            return std::nullopt;
        return keys->open(*answer.sealed, id);
    },
        [this](Outcome<std::optional<RecoveryKey>> polled) {
            if (m_stopped)
                return;
            if (polled.error) {
                const std::optional<ServerError::Case> failure = serverCase(polled.error);
                // Being offline is the one error that is waited out; every other one ends the
                // attempt.
                if (failure == ServerError::Case::offline) {
                    schedulePoll();
                    return;
                }
                if (failure == ServerError::Case::notFound) {
                    fail(QStringLiteral("Die Kopplung ist abgelaufen. Starte sie neu."));
                    return;
                }
                fail(AppModel::userMessage(polled.error));
                return;
            }
            if (!*polled.value) {
                schedulePoll();
                return;
            }
            // Success emits no changed(): the callback is the only notice. The outer dereference
            // below takes the key out of the optional inside the outcome.
            m_stopped = true;
            if (m_onKey)
                m_onKey(**polled.value);
        });
}

// m_request stays set, so callers must look at error() before they treat request() as still
// waiting. No timer is pending here, as fail() is called only from result handlers.
void PairingWait::fail(const QString& message)
{
    m_stopped = true;
    m_error = message;
    Q_EMIT changed();
}

} // namespace kestrovalen
