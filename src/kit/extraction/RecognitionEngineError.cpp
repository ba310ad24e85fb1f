/*
 * Ties each case to one fixed German sentence, which the base class receives at construction while
 * the case itself is kept for comparison.
 */
#include "kit/extraction/RecognitionEngineError.h"

namespace kestrovalen {

RecognitionEngineError::RecognitionEngineError(Case errorCase)
    : TypedError(messageFor(errorCase))
    , m_case(errorCase)
{
}

QString RecognitionEngineError::messageFor(Case errorCase)
{
    switch (errorCase) {
    case Case::unavailable:
        return QStringLiteral("Die Texterkennung ist nicht verfügbar. Bitte die deutschen und englischen Sprachdaten installieren.");
    case Case::failed:
        return QStringLiteral("Die Texterkennung ist fehlgeschlagen.");
    }
    // Only a value outside the enum gets here.
    return {};
}

} // namespace kestrovalen
