#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/platform/Clipboard.h"
#include "app/platform/Clock.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

QFuture<void> AppModel::signOut()
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    stopSyncLoop();
    // The recovery key copied from this account leaves with it.
    if (m_clipboard)
        m_clipboard->clearIfOurs();
    Answer<void> answer;
    inBackground(this, [vault] { Accounts::signOut(*vault); }, [this, vault, answer](std::exception_ptr) {
        if (m_vault == vault)
            reset();
        answer.finish();
    });
    return answer.future();
}

QFuture<void> AppModel::deleteAccount()
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture();
    stopSyncLoop();
    Answer<void> answer;
    inBackground(this, [vault] { Accounts::deleteAccount(*vault); }, [this, vault, answer](std::exception_ptr error) {
        // A failure keeps the account; the loop waits for the next unlock or start.
        if (error) {
            setError(userMessage(error));
        } else if (m_vault == vault) {
            if (m_clipboard)
                m_clipboard->clearIfOurs();
            reset();
        }
        answer.finish();
    });
    return answer.future();
}

QFuture<std::optional<QString>> AppModel::moveServer(const ServerChoice& target, const std::optional<QString>& invite,
    bool deleteOld, std::function<void(Accounts::MoveProgress)> progress)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture(std::optional<QString> {});
    stopSyncLoop();
    Answer<std::optional<QString>> answer;
    const QString name = deviceName();
    inBackground(this,
        [vault, target, invite, deleteOld, name, progress] {
            Accounts::Moved moved = Accounts::move(*vault, target, invite, deleteOld, name, progress ? progress : [](Accounts::MoveProgress) {});
            if (const std::optional<QString> token = Accounts::kestrovalenUserToken(*moved.vault))
                moved.vault->client().setUserToken(*token);
            return moved;
        },
        [this, answer](Outcome<Accounts::Moved> moved) {
            if (moved.error) {
                // The old account is untouched and goes on syncing.
                startSyncLoop();
                answer.fail(moved.error);
                return;
            }
            setVault(moved.value->vault);
            setLastSync(m_services.clock->now());
            const std::exception_ptr deleteError = moved.value->deleteError;
            whenDone(reload(), this, [this, deleteError, answer] {
                rescheduleReminders();
                std::optional<QString> note;
                if (deleteError)
                    note = QStringLiteral("Umgezogen. Auf dem alten Server konnte das Konto nicht gelöscht werden: ")
                        + userMessage(deleteError);
                startSyncLoop();
                answer.finish(note);
            });
        });
    return answer.future();
}

} // namespace kestrovalen
