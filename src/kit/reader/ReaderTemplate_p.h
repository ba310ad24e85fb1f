#pragma once

#include "kit/reader/ReaderConfinement_p.h"

#include <QString>

namespace kestrovalen::detail::reader {

// Shuts a reader template in as far as it can be while each reader it forks
// can still shut itself in (confineForked()): as prepareForks() says, and a
// filter with no exec, no sockets of its own, no tracing, no mounting, no
// namespace but a reader's user namespace, no removing, renaming or changing
// files, no signals to the application; no growing files (its limits).
// Its new processes and threads, and its readers', wait for the answer of
// whoever holds `*listener` (see TemplateTasks), which it hands on at once
// and closes; -1 where the kernel gives none. Returns why it could not shut
// itself in, or an empty string.
[[nodiscard]] QString confineTemplate(const SystemAnswers& system, int* listener);

} // namespace kestrovalen::detail::reader
