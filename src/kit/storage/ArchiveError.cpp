/*
 * Gives each archive failure a German sentence for the user. ArchiveError fixes its text from the
 * case when it is built and keeps the case for comparison.
 */
#include "kit/storage/ArchiveError.h"

#include <QFileInfo>

namespace kestrovalen {

ArchiveError::ArchiveError(Case errorCase)
    : TypedError(messageFor(errorCase))
    , m_case(errorCase)
{
}

QString ArchiveError::messageFor(Case errorCase)
{
    switch (errorCase) {
    case Case::notAnArchive:
        return QStringLiteral("Diese Datei ist kein Kestrovalen-Archiv.");
    case Case::damaged:
        return QStringLiteral("Das Archiv ist beschädigt oder wurde verändert.");
    case Case::incomplete:
        return QStringLiteral("Das Archiv ist unvollständig. Vielleicht wurde es nicht ganz kopiert.");
    case Case::newerFormat:
        return QStringLiteral("Dieses Archiv stammt aus einer neueren Kestrovalen-Version.");
    case Case::wrongKey:
        return QStringLiteral("Dieser Notfallschlüssel passt nicht zu diesem Archiv.");
    }
    // Reached only with a value outside the enum; without a default label, compilers can warn when
    // a new case has no text.
    return {};
}

// Shows only the file name: /home/a/x.kestrovalen appears as „x.kestrovalen“.
ArchiveCheckError::ArchiveCheckError(const QString& destination)
    : TypedError(QStringLiteral("Die Sicherung „%1“ stimmt beim Nachlesen nicht mit den Dokumenten überein. "
                                "Sie wurde deshalb nicht gespeichert. Bitte versuche es noch einmal.")
              .arg(QFileInfo(destination).fileName()))
{
}

} // namespace kestrovalen
