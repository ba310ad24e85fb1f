/*
 * Gives each scanner failure two texts: a German sentence for the user and a short English name
 * for logs. The constructor looks the sentence up once and hands it to the TypedError base, while
 * the case itself stays in the object. Both lookups are static switches without state, so they
 * also work for a bare case without an error object.
 */
#include "app/scan/ScanError.h"

namespace kestrovalen {

// The base is constructed before m_case, so the message is looked up from the parameter; the
// member has no value yet at that point.
ScanError::ScanError(Case errorCase)
    : TypedError(messageFor(errorCase))
    , m_case(errorCase)
{
}

QString ScanError::messageFor(Case errorCase)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a case is added.
    switch (errorCase) {
    case Case::unsupported:
        return QStringLiteral("Der Scanner unterstützt diese Einstellung nicht.");
    case Case::cancelled:
        return QStringLiteral("Der Scan wurde abgebrochen.");
    case Case::inUse:
        return QStringLiteral("Der Scanner wird gerade von einem anderen Programm benutzt.");
    case Case::invalid:
        return QStringLiteral("Der Scanner hat die Einstellung abgelehnt.");
    case Case::jammed:
        return QStringLiteral("Im Einzug hat sich Papier gestaut.");
    case Case::noDocuments:
        return QStringLiteral("Im Einzug liegt kein Papier.");
    case Case::coverOpen:
        return QStringLiteral("Der Deckel des Scanners ist offen.");
    case Case::ioError:
        return QStringLiteral("Die Übertragung vom Scanner ist fehlgeschlagen.");
    case Case::noMemory:
        return QStringLiteral("Für den Scan ist nicht genug Speicher frei.");
    case Case::accessDenied:
        return QStringLiteral("Der Zugriff auf den Scanner wurde verweigert.");
    case Case::warmingUp:
        return QStringLiteral("Der Scanner wärmt sich noch auf.");
    case Case::locked:
        return QStringLiteral("Die Transportsicherung des Scanners ist verriegelt.");
    case Case::deviceGone:
        return QStringLiteral("Der Scanner ist nicht mehr verbunden.");
    case Case::notOpen:
        return QStringLiteral("Die Verbindung zum Scanner ist nicht geöffnet.");
    case Case::folderUnavailable:
        return QStringLiteral("Der Ordner für die gescannten Seiten konnte nicht angelegt werden.");
    case Case::writeFailed:
        return QStringLiteral("Eine gescannte Seite konnte nicht gespeichert werden.");
    case Case::unknown:
        return QStringLiteral("Der Scanner meldet einen unbekannten Fehler.");
    }
    // Reached only by a value that is no enumerator, such as a cast integer; the result is a null
    // string.
    return {};
}

// Returns string literals, so the pointer stays valid for the whole run and must not be freed.
const char* ScanError::nameOf(Case errorCase)
{
    switch (errorCase) {
    case Case::unsupported: return "unsupported";
    case Case::cancelled: return "cancelled";
    case Case::inUse: return "in use";
    case Case::invalid: return "invalid";
    case Case::jammed: return "jammed";
    case Case::noDocuments: return "no documents";
    case Case::coverOpen: return "cover open";
    case Case::ioError: return "I/O error";
    case Case::noMemory: return "no memory";
    case Case::accessDenied: return "access denied";
    case Case::warmingUp: return "warming up";
    case Case::locked: return "locked";
    case Case::deviceGone: return "device gone";
    case Case::notOpen: return "not open";
    case Case::folderUnavailable: return "folder unavailable";
    case Case::writeFailed: return "write failed";
    case Case::unknown: return "unknown";
    }
    // Not empty, unlike the fallback of messageFor, so a log line still shows that a name was
    // asked for.
    return "?";
}

} // namespace kestrovalen
