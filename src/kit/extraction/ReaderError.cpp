/*
 * Builds the German sentence a user sees when a file could not be read, once at construction, and
 * keeps the case beside it.
 */
#include "kit/extraction/ReaderError.h"

namespace kestrovalen {

ReaderError::ReaderError(Case errorCase, const QString& name)
    : TypedError(messageFor(errorCase, name))
    , m_case(errorCase)
{
}

QString ReaderError::messageFor(Case errorCase, const QString& name)
{
    QString why;
    switch (errorCase) {
    case Case::tooLarge:
        why = QStringLiteral("zu groß");
        break;
    case Case::tooComplex:
        why = QStringLiteral("zu aufwendig");
        break;
    case Case::tooSlow:
        why = QStringLiteral("hat zu lange gedauert");
        break;
    case Case::damaged:
        why = QStringLiteral("beschädigt");
        break;
    }
    const QString subject = name.isEmpty() ? QStringLiteral("Die Datei") : QStringLiteral("„%1“").arg(name);
    // Both values go in with one call, so a file named "%2.pdf" keeps its name; chained calls
    // would put the reason into it.
    return QStringLiteral("%1 konnte nicht gelesen werden: %2.").arg(subject, why);
}

} // namespace kestrovalen
