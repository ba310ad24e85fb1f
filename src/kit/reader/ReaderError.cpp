/*
 * Composes the German sentence for a failed read and keeps the case beside it, so that callers can
 * tell the reasons apart without parsing text.
 */
#include "kit/reader/ReaderError.h"

namespace kestrovalen {

// messageFor is static, so it can run before the base and m_case are initialised.
ReaderError::ReaderError(Case errorCase, const QString& name, const QString& program)
    : TypedError(messageFor(errorCase, name, program))
    , m_case(errorCase)
{
}

QString ReaderError::messageFor(Case errorCase, const QString& name, const QString& program)
{
    const QString subject = name.isEmpty() ? QStringLiteral("Die Datei") : QStringLiteral("„%1“").arg(name);
    const QString failed = QStringLiteral("%1 konnte nicht gelesen werden").arg(subject);
    switch (errorCase) {
    case Case::tooComplex:
        return failed + QStringLiteral(": zu aufwendig.");
    case Case::tooSlow:
        return failed + QStringLiteral(": hat zu lange gedauert.");
    case Case::damaged:
        return failed + QStringLiteral(": beschädigt.");
    case Case::tooMuchText:
        return failed + QStringLiteral(": zu viel Text.");
    case Case::crashed:
        return failed + QStringLiteral(": Die Lesekomponente ist dabei abgestürzt.");
    case Case::killed:
        return failed + QStringLiteral(": Die Lesekomponente wurde von außen beendet.");
    case Case::missing:
        // arg() applies to this literal alone, before the +, so a %1 in the file's name is not
        // replaced by the program's path.
        return failed + QStringLiteral(". Die Lesekomponente fehlt oder startet nicht: „%1“.").arg(program);
    case Case::noThread:
        return failed + QStringLiteral(": Für diesen Benutzer laufen gerade zu viele Prozesse. Füge die Datei später "
                                       "noch einmal hinzu.");
    case Case::unconfined:
        return failed + QStringLiteral(". Die Lesekomponente kann sich auf diesem System nicht abschirmen und "
                                       "liest deshalb keine Dateien.");
    }
    // Reached only by a value outside the enumerators; without a default, compilers can warn of a
    // new case left out above.
    return failed + QLatin1Char('.');
}

} // namespace kestrovalen
