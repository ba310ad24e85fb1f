// Shared main of the GoogleTest programs: a Qt application object exists for
// the whole run (event loops, timers, fonts), headless unless told otherwise.
// With KESTROVALEN_TEST_WITHOUT_USER_NAMESPACES set, the system refuses this
// process and all it starts a user namespace, as a chroot or a container does.
#include "support/OwnSettingsHome.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <seccomp.h>

#include <cerrno>
#include <cstdio>

#include <sched.h>

namespace {

bool refuseUserNamespaces()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    // clone3's flags lie in memory a filter cannot see: glibc falls back to clone.
    // Other architectures' calls pass, as they do on such a system: the
    // reader's own filter is what refuses them.
    const bool made = filter && seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW) == 0
        && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
               SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)) == 0
        && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
               SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER)) == 0
        && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 && seccomp_load(filter) == 0;
    if (filter)
        seccomp_release(filter);
    return made;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsEmpty("KESTROVALEN_TEST_WITHOUT_USER_NAMESPACES") && !refuseUserNamespaces()) {
        std::fputs("user namespaces could not be refused\n", stderr);
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    const kestrovalen::test::OwnSettingsHome settingsHome;
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
