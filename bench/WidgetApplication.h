#pragma once

#include "GuiApplication.h"

#include "app/look/Theme.h"

#include <QApplication>

namespace kestrovalen::bench {

// Benchmarks of views need a widget application in the application's theme.
inline void ensureWidgetApplication(const char* name)
{
    if (auto* application = ensureApplication<QApplication>(name))
        Theme::apply(*application);
}

} // namespace kestrovalen::bench
