#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A change or sync asked of a vault whose account has just moved to another
// server: the folder belongs to the account there now.
class AccountMovedError : public TypedError {
public:
    AccountMovedError()
        : TypedError(QStringLiteral("Das Konto ist gerade auf einen anderen Server umgezogen. "
                                    "Die Änderung wurde nicht gespeichert; bitte noch einmal versuchen."))
    {
    }
};

} // namespace kestrovalen
