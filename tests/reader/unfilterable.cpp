// The test reader on a system that lets no process install a system-call
// filter (as a kernel without seccomp, or a container that forbids it):
// this starts it under a filter of its own that refuses any further one.
#include <seccomp.h>

#include <cerrno>

#include <sys/prctl.h>
#include <unistd.h>

int main()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter || seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(seccomp), 0) != 0
        || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) != 0
        || seccomp_load(filter) != 0)
        return 126;
    seccomp_release(filter);
    char* const reader[] = {const_cast<char*>(KESTROVALEN_TEST_READER_BIN), nullptr};
    execve(reader[0], reader, environ);
    return 127;
}
