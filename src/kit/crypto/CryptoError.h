/*
 * Gives callers one exception type whose case says what went wrong; the message follows from the
 * case, so equality compares the case alone.
 */
#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// The errors of envelopes and keys.
class CryptoError : public TypedError {
public:
    enum class Case { malformed, unsupportedVersion, authenticationFailed };

    explicit CryptoError(Case errorCase);

    Case errorCase() const noexcept { return m_case; }
    static QString messageFor(Case errorCase);

    friend bool operator==(const CryptoError& a, const CryptoError& b) { return a.m_case == b.m_case; }

private:
    Case m_case;
};

} // namespace kestrovalen
