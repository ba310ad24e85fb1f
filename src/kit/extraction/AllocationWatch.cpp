#include "kit/extraction/AllocationWatch_p.h"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVALEN_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTROVALEN_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace {

// Touched from inside malloc: plain, lock-free and constant-initialised, so
// that it works before any constructor ran.
constinit std::atomic<std::uint64_t> failedAllocations {0};

void* noted(void* allocation, bool asked)
{
    if (!allocation && asked)
        failedAllocations.fetch_add(1, std::memory_order_relaxed);
    return allocation;
}

} // namespace

#if defined(__GLIBC__) && !defined(KESTROVALEN_SANITIZED_ALLOCATOR)
// The program's own allocation functions, in front of glibc's: every
// library's failed allocation is seen, whatever it does with it afterwards.
// The memory is glibc's as ever, so its free() and malloc_trim() hold.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* allocation, std::size_t size);

void* malloc(std::size_t size) noexcept
{
    return noted(__libc_malloc(size), true);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    return noted(__libc_calloc(count, size), count != 0 && size != 0);
}

void* realloc(void* allocation, std::size_t size) noexcept
{
    // Resizing to nothing frees and answers null: no failure.
    return noted(__libc_realloc(allocation, size), size != 0);
}
}
#endif

namespace kestrovalen::detail {

AllocationWatch::AllocationWatch()
    : m_before(failedAllocations.load(std::memory_order_relaxed))
{
}

bool AllocationWatch::failed() const
{
    return failedAllocations.load(std::memory_order_relaxed) != m_before;
}

} // namespace kestrovalen::detail
