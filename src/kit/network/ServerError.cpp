/*
 * Builds the typed error of the server client together with the German sentence shown for it. The
 * public constructor and the four factories all end in the private constructor, which asks
 * messageFor() for the text before it stores case, number and detail. Those three values stay
 * readable beside the text, so callers can decide by them and need not parse a message.
 */
#include "kit/network/ServerError.h"

namespace kestrovalen {

ServerError::ServerError(Case errorCase)
    : ServerError(errorCase, 0, QString())
{
}

// The base class is built before the members, so messageFor() still reads the full detail; only
// afterwards is it moved into m_detail.
ServerError::ServerError(Case errorCase, qint64 number, QString detail)
    : TypedError(messageFor(errorCase, number, detail))
    , m_case(errorCase)
    , m_number(number)
    , m_detail(std::move(detail))
{
}

ServerError ServerError::incompatible(qint64 version)
{
    return ServerError(Case::incompatible, version, QString());
}

ServerError ServerError::registrationClosed(const QString& message)
{
    return ServerError(Case::registrationClosed, 0, message);
}

ServerError ServerError::http(qint64 status, const QString& message)
{
    return ServerError(Case::http, status, message);
}

ServerError ServerError::departed(const QString& sealedWord)
{
    // The sealed word travels in detail() alone; the message for this case leaves it out, since it
    // is not text for a person.
    return ServerError(Case::departed, 0, sealedWord);
}

QString ServerError::messageFor(Case errorCase, qint64 number, const QString& detail)
{
    switch (errorCase) {
    case Case::incompatible:
        // A version of 3 gives "Der Server spricht Protokoll v3. Bitte Kestrovalen aktualisieren."
        return QStringLiteral("Der Server spricht Protokoll v") + QString::number(number)
            + QStringLiteral(". Bitte Kestrovalen aktualisieren.");
    case Case::registrationClosed:
        // The server's own words are the whole message, so an empty detail gives an empty message.
        return detail;
    case Case::http:
        return QStringLiteral("Serverfehler ") + QString::number(number) + QStringLiteral(": ") + detail;
    case Case::invalidURL:
        return QStringLiteral("Das ist keine gültige Server-Adresse.");
    case Case::insecure:
        return QStringLiteral("Server außerhalb dieses Computers müssen HTTPS verwenden.");
    case Case::notKestrovalen:
        return QStringLiteral("Unter dieser Adresse läuft kein Kestrovalen-Server.");
    case Case::unauthorized:
        return QStringLiteral("Anmeldung abgelaufen. Bitte erneut anmelden.");
    case Case::conflict:
        return QStringLiteral("Das Dokument wurde auf einem anderen Gerät geändert.");
    case Case::notFound:
        return QStringLiteral("Nicht gefunden.");
    case Case::gone:
        return QStringLiteral("Das Dokument wurde gelöscht.");
    case Case::quotaExceeded:
        return QStringLiteral("Dein Speicher auf dem Server ist voll.");
    case Case::tooLarge:
        return QStringLiteral("Die Datei ist zu groß für diesen Server.");
    case Case::offline:
        return QStringLiteral("Der Server ist nicht erreichbar.");
    case Case::departed:
        return QStringLiteral("Dein Konto ist nicht mehr auf diesem Server.");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers
    // that check enum switches can warn about a new case without a text.
    return {};
}

} // namespace kestrovalen
