#pragma once

namespace kestrovalen::test {

// With KESTROVALEN_TEST_WITHOUT_USER_NAMESPACES set, has the system refuse
// this process and all it starts a user namespace, as a chroot or a container
// does; false, said on the standard error, only when that was asked and
// could not be done. Called by a test program's main before anything else.
[[nodiscard]] bool refuseUserNamespacesWhereAsked();

// Whether a process like the reader gets a user namespace of its own here.
[[nodiscard]] bool userNamespaces();

// Whether a reader's threads are bounded by a task limit of its own: in a
// user namespace of its own, and not as root, whom no task limit binds.
[[nodiscard]] bool readerTasksLimited();

} // namespace kestrovalen::test
