#include "kit/extraction/RecognizerError.h"

namespace kestrovalen {

RecognizerError::RecognizerError(Case errorCase)
    : TypedError(messageFor(errorCase))
    , m_case(errorCase)
{
}

QString RecognizerError::messageFor(Case errorCase)
{
    switch (errorCase) {
    case Case::unreadable:
        return QStringLiteral("Die Datei ist kein lesbares PDF.");
    }
    return {};
}

} // namespace kestrovalen
