#pragma once

namespace kestrovalen::ProcessHeap {

// Called first in the application's main, before any thread starts.
// Large buffers (the pieces of files being read, sealed and written) come
// and go on short-lived threads. glibc raises its threshold for giving such
// a buffer a mapping of its own each time one is freed; after that they come
// from the heaps of those threads and leave them fragmented, so that the
// memory a process holds grows with every archive import. A fixed threshold
// keeps them in mappings of their own, handed back to the system when freed.
void configure();

} // namespace kestrovalen::ProcessHeap
