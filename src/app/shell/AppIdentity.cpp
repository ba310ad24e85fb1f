/*
 * Hands the identity to Qt's static application properties, where a default QSettings finds its
 * names; the version is a build macro, and compiling stops if it is missing.
 */
#include "app/shell/AppIdentity.h"

#include <QGuiApplication>

#ifndef KESTROVALEN_VERSION
#error "the build names the version"
#endif

namespace kestrovalen::AppIdentity {

void apply()
{
    QGuiApplication::setApplicationName(QStringLiteral("Kestrovalen"));
    QGuiApplication::setOrganizationName(QStringLiteral("Kestrovalen"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrovalen"));
    QGuiApplication::setApplicationVersion(version());
}

QString version()
{
    return QStringLiteral(KESTROVALEN_VERSION);
}

} // namespace kestrovalen::AppIdentity
