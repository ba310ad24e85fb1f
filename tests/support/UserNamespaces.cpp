#include "support/UserNamespaces.h"

#include <QtGlobal>

#include <seccomp.h>

#include <cerrno>
#include <cstdio>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovalen::test {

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

bool refuseUserNamespacesWhereAsked()
{
    if (qEnvironmentVariableIsEmpty("KESTROVALEN_TEST_WITHOUT_USER_NAMESPACES") || refuseUserNamespaces())
        return true;
    std::fputs("user namespaces could not be refused\n", stderr);
    return false;
}

bool userNamespaces()
{
    const pid_t child = ::fork();
    if (child == 0)
        _exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool readerTasksLimited()
{
    return userNamespaces() && ::getuid() != 0;
}

} // namespace kestrovalen::test
