#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// A change asked of a vault whose computer is being signed out of the
// account: what the sign-out named as lost is all that is lost.
class SignedOutError : public TypedError {
public:
    SignedOutError()
        : TypedError(QStringLiteral("Dieser Computer wird gerade vom Konto abgemeldet. Die Änderung wurde nicht "
                                    "gespeichert."))
    {
    }
};

} // namespace kestrovalen
