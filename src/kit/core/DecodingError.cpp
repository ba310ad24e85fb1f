/*
 * Builds the decoding error: the case selects one of two fixed German messages for the base class,
 * while path and description are only stored.
 */
#include "kit/core/DecodingError.h"

namespace kestrovalen {

DecodingError::DecodingError(Case errorCase, QString codingPath, QString debugDescription)
    : TypedError(messageFor(errorCase))
    , m_case(errorCase)
    , m_codingPath(std::move(codingPath))
    , m_debugDescription(std::move(debugDescription))
{
}

QString DecodingError::messageFor(Case errorCase)
{
    switch (errorCase) {
    case Case::keyNotFound:
    case Case::valueNotFound:
        return QStringLiteral("Die Daten konnten nicht gelesen werden, weil sie fehlen.");
    case Case::dataCorrupted:
    case Case::typeMismatch:
        return QStringLiteral("Die Daten konnten nicht gelesen werden, da sie nicht das korrekte Format haben.");
    }
    // Reached only with a value outside the enumeration, since each case returns above.
    return {};
}

} // namespace kestrovalen
