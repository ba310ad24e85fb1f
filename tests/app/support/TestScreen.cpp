/*
 * Resizes the first offscreen screen by reading the platform's JSON configuration, changing width
 * and height, and writing it back with other keys and screens kept. On another platform, or
 * without the two native functions, it changes nothing and still returns the current size. The
 * QGuiApplication must already exist.
 */
#include "TestScreen.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QScreen>

#include <qpa/qplatformnativeinterface.h>
#include <qpa/qwindowsysteminterface.h>

namespace kestrovalen::test {

QSize setScreenSize(const QSize& size)
{
    // Taken before the write so that a caller can restore it later; with no screen the result is
    // an invalid QSize.
    const QSize before = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->size() : QSize();
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    if (!native || QGuiApplication::platformName() != QLatin1String("offscreen"))
        return before;
    // The offscreen platform takes its screens from a configuration, read
    // and replaced through its native interface.
    using Read = QJsonObject (*)(QPlatformNativeInterface*);
    using Write = void (*)(const QJsonObject&, QPlatformNativeInterface*);
    // The lookup gives untyped pointers, so both signatures must match the platform plugin's own;
    // the compiler cannot check them.
    const auto read = reinterpret_cast<Read>(native->nativeResourceForIntegration("configuration"));
    const auto write = reinterpret_cast<Write>(native->nativeResourceForIntegration("setConfiguration"));
    if (!read || !write)
        return before;
    QJsonObject configuration = read(native);
    QJsonArray screens = configuration.value(QStringLiteral("screens")).toArray();
    // JSON values are copies: the edited screen must go back into the array, and the array into
    // the configuration.
    QJsonObject screen = screens.isEmpty() ? QJsonObject {} : screens.first().toObject();
    screen.insert(QStringLiteral("width"), size.width());
    screen.insert(QStringLiteral("height"), size.height());
    if (screens.isEmpty())
        screens.append(screen);
    else
        screens.replace(0, screen);
    configuration.insert(QStringLiteral("screens"), screens);
    write(configuration, native);
    // The platform tells of the change as a queued event.
    QWindowSystemInterface::flushWindowSystemEvents();
    return before;
}

} // namespace kestrovalen::test
