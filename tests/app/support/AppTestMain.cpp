// Shared main of the application's test programs: a widget application exists
// for the whole run, offscreen unless told otherwise; user namespaces refused
// where asked, as in the kit's main.
#include "app/shell/AppIdentity.h"
#include "support/OwnSettingsHome.h"
#include "support/UserNamespaces.h"
#include "TestScreen.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (!kestrovalen::test::refuseUserNamespacesWhereAsked())
        return 1;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    const kestrovalen::test::OwnSettingsHome settingsHome;
    QApplication app(argc, argv);
    kestrovalen::AppIdentity::apply();
    kestrovalen::test::setScreenSize(kestrovalen::test::desktopScreen);
    return RUN_ALL_TESTS();
}
