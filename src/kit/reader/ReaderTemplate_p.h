#pragma once

#include "kit/reader/ReaderConfinement_p.h"

#include <QString>

namespace kestrovalen::detail::reader {

// Shuts a reader template in as far as it can be while each reader it forks
// can still shut itself in (confineForked()): as prepareForks() says, and a
// filter with no exec, no sockets of its own, no tracing, no mounting, no
// namespace but a reader's user namespace, no removing, renaming or changing
// files, no signals to the application; no growing files (its limits).
// Returns why it could not, or an empty string.
[[nodiscard]] QString confineTemplate(const SystemAnswers& system = {});

} // namespace kestrovalen::detail::reader
