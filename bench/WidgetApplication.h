#pragma once

#include "app/look/Theme.h"

#include <QApplication>
#include <QByteArray>

namespace kestrovalen::bench {

// Benchmarks of views need a widget application, offscreen unless told
// otherwise, in the application's theme.
inline void ensureWidgetApplication(const char* name)
{
    if (QCoreApplication::instance())
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static QByteArray program(name);
    static char* argv[] = {program.data(), nullptr};
    // Left alive to the end: destroyed among the static objects at exit it
    // would outlive the pixmap cache it clears.
    static auto* application = new QApplication(argc, argv);
    Theme::apply(*application);
}

} // namespace kestrovalen::bench
