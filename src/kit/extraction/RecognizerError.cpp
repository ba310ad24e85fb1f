/*
 * Gives each reason a file was refused or its reading ended a fixed German sentence for the base
 * class, and keeps the case beside it, on which comparison rests.
 */
#include "kit/extraction/RecognizerError.h"

namespace kestrovalen {

// The base class is built before m_case is set, so the text is looked up from the parameter by a
// static function.
RecognizerError::RecognizerError(Case errorCase)
    : TypedError(messageFor(errorCase))
    , m_case(errorCase)
{
}

QString RecognizerError::messageFor(Case errorCase)
{
    // Without a default label, a compiler can warn when a new case has no sentence here.
    switch (errorCase) {
    case Case::unreadable:
        return QStringLiteral("Die Datei ist kein lesbares PDF.");
    case Case::unreadableImage:
        return QStringLiteral("Die Datei ist kein lesbares Bild.");
    case Case::locked:
        return QStringLiteral(
            "Diese PDF-Datei ist mit einem Passwort geschützt. Speichere sie ohne Passwort und importiere sie erneut.");
    case Case::notAFile:
        return QStringLiteral("Nur Dateien lassen sich importieren, keine Ordner, Pipes oder Geräte.");
    case Case::tooLarge:
        return QStringLiteral("Die Datei ist zu groß für diesen Server.");
    case Case::tooComplex:
        return QStringLiteral("Diese PDF-Datei ist zu aufwendig aufgebaut, um sie zu lesen.");
    case Case::imageTooLarge:
        return QStringLiteral("Das Bild ist zu groß, um es zu lesen.");
    case Case::tooManyTiffPages:
        return QStringLiteral("Diese TIFF-Datei hat zu viele Seiten, um sie zu lesen.");
    case Case::tooSlow:
        return QStringLiteral("Das Lesen der Datei hat zu lange gedauert und wurde abgebrochen.");
    case Case::cancelled:
        return QStringLiteral("Das Lesen der Datei wurde abgebrochen.");
    }
    return {};
}

} // namespace kestrovalen
