/*
 * Tells callers why a recovery key was rejected; the private constructor leaves the named
 * factories as the way to build one, so case, character and message fit together.
 */
#pragma once

#include "kit/core/TypedError.h"

namespace kestrovalen {

// Why a typed recovery key could not be read.
class RecoveryKeyError : public TypedError {
public:
    enum class Case { invalidCharacter, invalidLength, checksumMismatch };

    static RecoveryKeyError invalidCharacter(const QString& character);
    static RecoveryKeyError invalidLength();
    static RecoveryKeyError checksumMismatch();

    Case errorCase() const noexcept { return m_case; }
    // The offending character, for invalidCharacter.
    const QString& character() const noexcept { return m_character; }

    // The message text takes no part in the comparison.
    friend bool operator==(const RecoveryKeyError& a, const RecoveryKeyError& b)
    {
        return a.m_case == b.m_case && a.m_character == b.m_character;
    }

private:
    RecoveryKeyError(Case errorCase, QString character, QString message);

    Case m_case;
    // Empty for invalidLength and checksumMismatch.
    QString m_character;
};

} // namespace kestrovalen
