#pragma once

#include "kit/reader/ReaderProtocol_p.h"

#include <functional>
#include <optional>

namespace kestrovalen {

// The reader process's side: it reads requests from its standard input,
// does the parsing, decoding, rendering and recognition of outside files
// they ask for, and answers on its standard output until its input ends.
// It shuts itself in before it reads anything and reads nothing when it
// cannot; the application bounds it from outside (memory, processor time,
// deadlines). It ends with a known code when memory runs out.
namespace ReaderService {

// Runs before each request is handled; an answer it gives is sent instead of
// the work's (tests use it to make a reader that hangs, crashes or reports
// what its confinement lets it do on a marked file).
using Hook = std::function<std::optional<detail::reader::Answer>(const detail::reader::Request&)>;

// Runs as a reader, or, with the template argument, as a template that forks
// a reader for each request of the application. `templateShutIn` runs in a
// template once it has shut itself in and prepared, before it forks (tests
// use it to report what the template's confinement lets it do). Returns the
// exit code.
int run(int argc, char** argv, const Hook& beforeWork = {}, const std::function<void()>& templateShutIn = {});

} // namespace ReaderService

} // namespace kestrovalen
