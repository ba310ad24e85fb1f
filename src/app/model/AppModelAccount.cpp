/*
 * Handles the steps that end an account here or take it elsewhere: counting unsent changes,
 * signing out, deleting, moving to another server and following a move already made. Each
 * operation copies the m_vault pointer, gives the slow work to inBackground and completes an
 * Answer from the continuation, whose future the caller already holds. Operations that may change
 * the account stop the sync loop first, and the continuation decides whether it starts again. With
 * no vault open they return a ready, empty result.
 */
#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/platform/Clipboard.h"
#include "app/platform/Clock.h"
#include "kit/network/ServerClient.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

namespace {

// The reason stays nullopt unless an exception was kept, which lets the caller tell a plain count
// from one left behind by a failed send.
AppModel::LocalOnly localOnlyOf(const Accounts::Kept& kept)
{
    AppModel::LocalOnly out {kept.unsent, std::nullopt};
    if (kept.notSent)
        out.reason = AppModel::userMessage(kept.notSent);
    return out;
}

} // namespace

// A failed sync does not fail the future: its message goes into reason and the count is taken all
// the same. Without sendFirst the count is read with no attempt to send.
QFuture<AppModel::LocalOnly> AppModel::localOnly(bool sendFirst)
{
    // The task holds its own shared_ptr, so the vault stays alive even if the model drops it while
    // the work runs.
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture(LocalOnly {});
    Answer<LocalOnly> answer;
    // Read before the task starts, so the worker need not touch the model.
    const QString name = deviceName();
    inBackground(this,
        [vault, name, sendFirst] {
            LocalOnly out;
            if (sendFirst) {
                try {
                    (void)Accounts::sync(*vault, name);
                } catch (...) {
                    out.reason = userMessage(std::current_exception());
                }
            }
            out.unsent = vault->unsent();
            return out;
        },
        [this, answer](Outcome<LocalOnly> found) {
            // What was sent shows in the pending count.
            whenDone(reload(), this, [answer, found] { answer.finish(found.value.value_or(LocalOnly {})); });
        });
    return answer.future();
}

// A value in the result means the account stayed, with what is unsent and why; nullopt means it
// left this device or no vault was open. The model passes agreed on without comparing it itself.
QFuture<std::optional<AppModel::LocalOnly>> AppModel::signOut(Vault::Unsent agreed)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture(std::optional<LocalOnly> {});
    // Stopped first, so the loop does not begin a sync on a vault that is being signed out.
    stopSyncLoop();
    Answer<std::optional<LocalOnly>> answer;
    const QString name = deviceName();
    inBackground(this, [vault, name, agreed] { return Accounts::signOut(*vault, name, agreed); },
        [this, vault, answer](Outcome<std::optional<Accounts::Kept>> outcome) {
            // Two optionals are nested: the outer one is empty when the task threw, the inner one
            // when nothing was kept. Only with both filled does the account stay, so a task that
            // threw takes the same way to the reset as a finished sign-out.
            if (outcome.value && *outcome.value) {
                // Nothing happened: the account goes on here.
                if (m_vault == vault)
                    startSyncLoop();
                answer.finish(std::optional(localOnlyOf(**outcome.value)));
                return;
            }
            // The recovery key copied from this account leaves with it.
            if (m_clipboard)
                m_clipboard->clearIfOurs();
            // Another vault may have been opened during the task; resetting then would close the
            // wrong account.
            if (m_vault == vault)
                reset();
            answer.finish(std::optional<LocalOnly> {});
        });
    return answer.future();
}

// Here nullopt has one more meaning than in signOut: it also follows a failure, which is reported
// through setError. The result alone therefore does not prove that the account is gone.
QFuture<std::optional<AppModel::LocalOnly>> AppModel::deleteAccount(Vault::Unsent agreed)
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault)
        return readyFuture(std::optional<LocalOnly> {});
    stopSyncLoop();
    Answer<std::optional<LocalOnly>> answer;
    inBackground(this, [vault, agreed] { return Accounts::deleteAccount(*vault, agreed); },
        [this, vault, answer](Outcome<std::optional<Accounts::Kept>> outcome) {
            // A failure keeps the account; the loop waits for the next unlock or start.
            if (outcome.error) {
                setError(userMessage(outcome.error));
                answer.finish(std::optional<LocalOnly> {});
                return;
            }
            if (*outcome.value) {
                if (m_vault == vault)
                    startSyncLoop();
                answer.finish(std::optional(localOnlyOf(**outcome.value)));
                return;
            }
            if (m_vault == vault) {
                if (m_clipboard)
                    m_clipboard->clearIfOurs();
                reset();
            }
            answer.finish(std::optional<LocalOnly> {});
        });
    return answer.future();
}

// The future ends in three ways: it fails with the exception if the move failed, gives nullopt if
// there is nothing to tell, or gives a note if the move worked but the old server could not finish
// its part.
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
            // An empty std::function throws when called, hence the stand-by that does nothing. A
            // given progress is called from within the task and is not posted to the GUI thread
            // here.
            Accounts::Moved moved = Accounts::move(*vault, target, invite, deleteOld, name, progress ? progress : [](Accounts::MoveProgress) {});
            // Done before the model receives the vault, so that requests it starts from there
            // already carry the token.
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
            // Must come before reload(), which is to read from the new vault.
            setVault(moved.value->vault);
            setLastSync(m_services.clock->now());
            const std::exception_ptr deleteError = moved.value->deleteError;
            const std::exception_ptr departError = moved.value->departError;
            whenDone(reload(), this, [this, deleteError, departError, answer] {
                rescheduleReminders();
                std::optional<QString> note;
                // A failed deletion takes precedence: if both errors are set, the note names only
                // this one.
                if (deleteError)
                    note = QStringLiteral("Umgezogen. Auf dem alten Server konnte das Konto nicht gelöscht werden: ")
                        + userMessage(deleteError);
                else if (departError)
                    note = QStringLiteral("Umgezogen. Der alte Server konnte deinen anderen Computern den Umzug nicht "
                                          "ausrichten: ")
                        + userMessage(departError)
                        + QStringLiteral(" Melde sie selbst auf dem neuen Server an, bevor du sie abmeldest.");
                startSyncLoop();
                answer.finish(note);
            });
        });
    return answer.future();
}

// The future finishes alike on success, failure and when there is nowhere to follow to; errors
// reach the user through noteDeparture or setError.
QFuture<void> AppModel::followMove()
{
    const std::shared_ptr<Vault> vault = m_vault;
    if (!vault || !m_departure || !m_departure->movedTo)
        return readyFuture();
    stopSyncLoop();
    // Copied now, because m_departure may change while the task runs.
    const ServerChoice target = *m_departure->movedTo;
    const QString name = deviceName();
    Answer<void> answer;
    inBackground(this,
        [vault, target, name] {
            std::shared_ptr<Vault> followed = Accounts::follow(*vault, target, name);
            if (const std::optional<QString> token = Accounts::kestrovalenUserToken(*followed))
                followed->client().setUserToken(*token);
            return followed;
        },
        [this, vault, answer](Outcome<std::shared_ptr<Vault>> followed) {
            // If the open vault changed meanwhile, the result is dropped, errors included.
            if (m_vault != vault) {
                answer.finish();
                return;
            }
            if (followed.error) {
                // Moved on again meanwhile: the word there says where.
                if (!noteDeparture(followed.error))
                    setError(userMessage(followed.error));
                answer.finish();
                return;
            }
            // Cleared before the vault is swapped, so the followed account does not appear with
            // the old departure.
            setDeparture(std::nullopt);
            setVault(*followed.value);
            whenDone(reload(), this, [this, answer] {
                rescheduleReminders();
                startSyncLoop();
                answer.finish();
            });
        });
    return answer.future();
}

} // namespace kestrovalen
