// Shared main of the GoogleTest programs: a Qt application object exists for
// the whole run (event loops, timers, fonts), headless unless told otherwise.
// With KESTROVALEN_TEST_WITHOUT_USER_NAMESPACES set, the system refuses this
// process and all it starts a user namespace, as a chroot or a container does.
#include "support/OwnSettingsHome.h"
#include "support/UserNamespaces.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (!kestrovalen::test::refuseUserNamespacesWhereAsked())
        return 1;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    const kestrovalen::test::OwnSettingsHome settingsHome;
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
