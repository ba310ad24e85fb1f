#pragma once

#include "server/ServerOptions.h"

#include <cstdio>

namespace kestrovalen::server::Admin {

// Runs one administrator command on the data folder (the server may be
// running meanwhile); returns the process exit code.
[[nodiscard]] int run(const ServerOptions& options, std::FILE* in, std::FILE* out, std::FILE* err);

} // namespace kestrovalen::server::Admin
