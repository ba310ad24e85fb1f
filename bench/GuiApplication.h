#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <functional>

namespace kestrovalen::bench {

// The process's application object, made by the first benchmark that needs
// one, offscreen unless told otherwise; null when there is one already.
// Left alive to the end: destroyed among the static objects at exit, a
// widget application would outlive the pixmap cache it clears.
template <typename Application>
Application* ensureApplication(const char* name)
{
    if (QCoreApplication::instance())
        return nullptr;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static QByteArray program(name);
    static char* argv[] = {program.data(), nullptr};
    return new Application(argc, argv);
}

// Drawing and printing text needs the font database of a GUI application;
// benchmarks run without a display.
inline void ensureGuiApplication(const char* name)
{
    (void)ensureApplication<QGuiApplication>(name);
}

// Waits the way an application's event loop does: asleep in the dispatcher
// until something happens (the guard wakes it at least every 5 ms).
// processEvents with a time limit never sleeps, and a GUI thread that spins
// looks like a CPU hog to the kernel: on a busy machine it then waits behind
// every other runnable thread, and those waits were counted as stalls.
inline void spinUntil(const std::function<bool()>& condition)
{
    QTimer guard;
    guard.start(5);
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

} // namespace kestrovalen::bench
