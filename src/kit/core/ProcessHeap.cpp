#include "kit/core/ProcessHeap.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kestrovalen::ProcessHeap {

void configure()
{
#ifdef __GLIBC__
    // glibc's own starting value; setting it stops the raising.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

} // namespace kestrovalen::ProcessHeap
