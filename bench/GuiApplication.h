#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>

namespace kestrovalen::bench {

// Drawing and printing text needs the font database of a GUI application;
// benchmarks run without a display.
inline void ensureGuiApplication(const char* name)
{
    if (QCoreApplication::instance())
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static QByteArray program(name);
    static char* argv[] = {program.data(), nullptr};
    static QGuiApplication application(argc, argv);
}

} // namespace kestrovalen::bench
