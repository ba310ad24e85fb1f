#pragma once

#include <QString>

namespace kestrovalen::detail::reader {

// Shuts a reader template in as far as it can be while each reader it forks
// can still shut itself in (confine(), with namespaces, a root of its own,
// Landlock and its filter): a user and network namespace of its own, no new
// privileges, not dumpable, no exec, no sockets of its own, no tracing, no
// removing, renaming or changing files, no growing them (its limits). Returns
// why it could not, or an empty string.
[[nodiscard]] QString confineTemplate();

} // namespace kestrovalen::detail::reader
