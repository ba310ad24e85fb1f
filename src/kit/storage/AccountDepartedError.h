#pragma once

#include "kit/core/TypedError.h"
#include "kit/network/ServerChoice.h"

#include <optional>

namespace kestrovalen {

struct AccountRecord;
class MasterKey;
class ServerError;

// The account's server no longer keeps the account: it moved to another
// server, or it was deleted. Thrown in place of ServerError::departed by the
// vault and the account life cycle once the word the account left there
// (AccountDeparture) is read; without a word that opens, it tells only that
// the account is gone from this one.
class AccountDepartedError : public TypedError {
public:
    enum class Case {
        moved, // movedTo() says where
        deleted, // on another computer of the account
        gone, // the server says so, without the account's word
    };

    // From the server's refusal to the account of the record.
    [[nodiscard]] static AccountDepartedError from(const ServerError& error, const AccountRecord& record,
        const MasterKey& master);
    // Where the word cannot be read (no master key at hand).
    [[nodiscard]] static AccountDepartedError unread();

    Case errorCase() const noexcept { return m_case; }
    const std::optional<ServerChoice>& movedTo() const noexcept { return m_movedTo; }

private:
    AccountDepartedError(Case errorCase, std::optional<ServerChoice> movedTo);
    static QString messageFor(Case errorCase, const std::optional<ServerChoice>& movedTo);

    Case m_case;
    std::optional<ServerChoice> m_movedTo;
};

} // namespace kestrovalen
