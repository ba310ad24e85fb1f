/*
 * Turns a server's refusal of a departed account into an error with a message for the user. The
 * sealed word in the refusal's detail is opened with the master key, and its content picks the
 * case: moved with a target, deleted without one, gone when nothing usable is learned. The message
 * is built once, at construction, from the case and the target.
 */
#include "kit/storage/AccountDepartedError.h"

#include "kit/network/ServerError.h"
#include "kit/storage/AccountDeparture.h"
#include "kit/storage/AccountRecord.h"

namespace kestrovalen {

// The base class is initialised before the members, so messageFor still sees the target before it
// is moved into m_movedTo.
AccountDepartedError::AccountDepartedError(Case errorCase, std::optional<ServerChoice> movedTo)
    : TypedError(messageFor(errorCase, movedTo))
    , m_case(errorCase)
    , m_movedTo(std::move(movedTo))
{
}

AccountDepartedError AccountDepartedError::from(const ServerError& error, const AccountRecord& record,
    const MasterKey& master)
{
    const auto word = AccountDeparture::open(error.detail(), master, record.accountID);
    if (!word)
        return AccountDepartedError(Case::gone, std::nullopt);
    if (!word->to)
        return AccountDepartedError(Case::deleted, std::nullopt);
    // A word that sends the computer back here says nothing of where the
    // account is.
    if (word->to->origin() == record.server.origin())
        return AccountDepartedError(Case::gone, std::nullopt);
    return AccountDepartedError(Case::moved, word->to);
}

AccountDepartedError AccountDepartedError::unread()
{
    return AccountDepartedError(Case::gone, std::nullopt);
}

// Case::moved needs a target, since it is dereferenced unchecked; from() passes that case only
// with one present.
QString AccountDepartedError::messageFor(Case errorCase, const std::optional<ServerChoice>& movedTo)
{
    const QString backup = QStringLiteral(" Was nur auf diesem Computer ist, kannst du als Archiv sichern.");
    switch (errorCase) {
    case Case::moved:
        return QStringLiteral("Dein Konto ist auf einen anderen Server umgezogen: ") + movedTo->typedAddress()
            + QStringLiteral(". Dieser Computer sendet nichts mehr an den alten Server. Melde dich hier auf dem neuen "
                             "an, dann geht mit, was nur auf diesem Computer ist.");
    case Case::deleted:
        return QStringLiteral("Dein Konto wurde auf einem anderen Gerät gelöscht.") + backup;
    case Case::gone:
        return QStringLiteral("Dein Konto gibt es auf diesem Server nicht mehr.");
    }
    return {};
}

} // namespace kestrovalen
