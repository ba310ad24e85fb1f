// Shared main of the GoogleTest programs: a Qt application object exists for
// the whole run (event loops, timers, fonts), headless unless told otherwise.
#include "support/OwnSettingsHome.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    const kestrovalen::test::OwnSettingsHome settingsHome;
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
