#pragma once

#include <functional>

namespace kestrovalen {

namespace detail::reader {
struct Request;
}

// The reader process's side: it reads requests from its standard input,
// does the parsing, decoding, rendering and recognition of outside files
// they ask for, and answers on its standard output until its input ends.
// The application bounds it from outside (memory, processor time,
// deadlines); here it shuts itself off from the network where the system
// lets it and ends with a known code when memory runs out.
namespace ReaderService {

// `beforeWork` runs before each request is handled (tests use it to make a
// reader that hangs or crashes on a marked file). Returns the exit code.
int run(int argc, char** argv, const std::function<void(const detail::reader::Request&)>& beforeWork = {});

} // namespace ReaderService

} // namespace kestrovalen
