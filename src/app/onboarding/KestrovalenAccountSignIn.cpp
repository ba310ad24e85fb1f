/*
 * Runs one browser sign-in at a time and reports its end through a future. signIn stores the
 * attempt and opens the connect page, handleCallback checks the answer and trades its code in the
 * background, and cancelling, replacing or destroying ends a waiting attempt early. m_attempt is
 * set only while an answer is awaited; whoever ends the wait takes the attempt out first.
 */
#include "app/onboarding/KestrovalenAccountSignIn.h"

#include "app/model/Background.h"
#include "kit/network/ServerClient.h"

#include <QDesktopServices>
#include <QPromise>

namespace kestrovalen {

// What has to last until the answer: the request whose verifier goes with the code, the server to
// ask, and the promise behind the caller's future.
struct KestrovalenAccountSignIn::Attempt {
    ConnectRequest request;
    ServerChoice server;
    QPromise<Result> promise;
};

KestrovalenAccountSignIn::KestrovalenAccountSignIn(QObject* parent)
    : QObject(parent)
    , m_opener([](const QUrl& url) { return QDesktopServices::openUrl(url); })
{
}

KestrovalenAccountSignIn::~KestrovalenAccountSignIn()
{
    // Settled directly and not through end, so no signal leaves a half-destroyed object, and the
    // caller's future fails as Cancelled instead of finishing without a result.
    if (m_attempt) {
        m_attempt->promise.setException(std::make_exception_ptr(Cancelled()));
        m_attempt->promise.finish();
    }
}

QFuture<KestrovalenAccountSignIn::Result> KestrovalenAccountSignIn::signIn(const ServerChoice& server,
    const QString& deviceName)
{
    // A new attempt replaces one still waiting.
    cancel();
    // Carries whatever is thrown below, perhaps before an attempt exists, so callers meet failures
    // only in the future.
    QPromise<Result> failed;
    try {
        auto attempt = std::shared_ptr<Attempt>(new Attempt {ConnectRequest(server.url, deviceName), server, {}});
        attempt->promise.start();
        QFuture<Result> future = attempt->promise.future();
        m_attempt = attempt;
        Q_EMIT waitingChanged(true);
        // The attempt is stored before the opener runs, so end can find it; the future returned
        // has then already failed.
        if (!m_opener(attempt->request.url)) {
            end([](Attempt& failed) {
                failed.promise.setException(std::make_exception_ptr(BrowserUnavailable()));
                failed.promise.finish();
            });
        }
        return future;
    } catch (...) {
        failed.start();
        failed.setException(std::current_exception());
        failed.finish();
        return failed.future();
    }
}

void KestrovalenAccountSignIn::end(const std::function<void(Attempt&)>& finish)
{
    // Emptied before the signal and the promise, so a slot sees isWaiting() as false and may start
    // a new attempt without losing it. With nothing waiting there is no signal either.
    std::shared_ptr<Attempt> attempt = std::move(m_attempt);
    m_attempt.reset();
    if (!attempt)
        return;
    Q_EMIT waitingChanged(false);
    finish(*attempt);
}

void KestrovalenAccountSignIn::cancel()
{
    end([](Attempt& attempt) {
        attempt.promise.setException(std::make_exception_ptr(Cancelled()));
        attempt.promise.finish();
    });
}

std::optional<QUrl> KestrovalenAccountSignIn::connectUrl() const
{
    if (!m_attempt)
        return std::nullopt;
    return m_attempt->request.url;
}

void KestrovalenAccountSignIn::handleCallback(const QString& link)
{
    if (!m_attempt)
        return;
    QString code;
    try {
        code = m_attempt->request.requireCode(link);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        end([error](Attempt& attempt) {
            attempt.promise.setException(error);
            attempt.promise.finish();
        });
        return;
    }
    // The answer belongs to this attempt: from here it runs to its end.
    std::shared_ptr<Attempt> attempt = std::move(m_attempt);
    // From now on cancel() and the destructor no longer reach this attempt; the pointer captured
    // below keeps its promise alive.
    m_attempt.reset();
    Q_EMIT waitingChanged(false);
    const QUrl base = attempt->server.url;
    const QString verifier = attempt->request.verifier;
    inBackground(
        this,
        [base, code, verifier] {
            auto client = std::make_shared<ServerClient>(base);
            Result result;
            // The code is traded before the user is asked for, on the same client that Result then
            // hands over.
            result.token = client->connect(code, verifier);
            result.user = client->me();
            result.client = std::move(client);
            return result;
        },
        [attempt](Outcome<Result> outcome) {
            if (outcome.error)
                attempt->promise.setException(outcome.error);
            else
                attempt->promise.addResult(std::move(*outcome.value));
            attempt->promise.finish();
        });
}

bool KestrovalenAccountSignIn::isCancelledSignIn(std::exception_ptr error)
{
    if (!error)
        return false;
    // An exception_ptr does not reveal its type, so it is rethrown to be matched. Null counts as
    // not cancelled.
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace kestrovalen
