/*
 * Picks the user's message from the case, hands it to the base class and keeps the case beside it.
 */
#include "kit/crypto/CryptoError.h"

namespace kestrovalen {

CryptoError::CryptoError(Case errorCase)
    : TypedError(messageFor(errorCase))
    , m_case(errorCase)
{
}

QString CryptoError::messageFor(Case errorCase)
{
    switch (errorCase) {
    case Case::malformed:
        return QStringLiteral("Verschlüsselte Daten sind beschädigt.");
    case Case::unsupportedVersion:
        return QStringLiteral("Diese Daten stammen aus einer neueren Kestrovalen-Version.");
    case Case::authenticationFailed:
        return QStringLiteral("Entschlüsselung fehlgeschlagen. Falscher Schlüssel oder manipulierte Daten.");
    }
    // Reached only by a value outside the enumeration, which gets an empty text.
    return {};
}

} // namespace kestrovalen
