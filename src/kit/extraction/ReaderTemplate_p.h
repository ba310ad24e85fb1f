#pragma once

#include <QString>

namespace kestrovalen::detail::reader {

// Shuts a reader template in as far as it can be while it still forks
// readers: a network namespace of its own, nothing to read but what reading
// needs, nothing to write, no exec, no sockets of its own, no tracing.
// Each reader it forks shuts itself in further (confine()). Returns why it
// could not, or an empty string.
[[nodiscard]] QString confineTemplate();

} // namespace kestrovalen::detail::reader
