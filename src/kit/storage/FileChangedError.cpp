/*
 * Builds the German message for each case of a file that is not the one expected, and keeps the
 * case and title for callers to query.
 */
#include "kit/storage/FileChangedError.h"

namespace kestrovalen {

namespace {

QString messageFor(FileChangedError::Case errorCase, const QString& title)
{
    switch (errorCase) {
    case FileChangedError::Case::changed:
        return QStringLiteral("Die Datei von „%1“ wurde inzwischen geändert, hier oder auf einem anderen Gerät. "
                              "Sie wurde deshalb nicht ersetzt.")
            .arg(title);
    case FileChangedError::Case::doesNotMatch:
        return QStringLiteral("Die Datei von „%1“ passt nicht zu ihrer Beschreibung. Die Sicherung wurde nicht erstellt.")
            .arg(title);
    case FileChangedError::Case::notMended:
        return QStringLiteral("Die Beschreibung von „%1“ passt nicht zu ihrer Datei und ließ sich nicht berichtigen, "
                              "da nicht gespeichert werden konnte. Die Sicherung wurde nicht erstellt. Sorgen Sie für "
                              "freien Speicherplatz und erstellen Sie die Sicherung erneut.")
            .arg(title);
    }
    // Reached only by a value outside the enum; without a default label, compilers can warn about
    // an unhandled new case.
    return {};
}

} // namespace

// The base is initialised before the members, so the message is made from the parameters.
FileChangedError::FileChangedError(Case errorCase, const QString& title)
    : TypedError(messageFor(errorCase, title))
    , m_case(errorCase)
    , m_title(title)
{
}

} // namespace kestrovalen
