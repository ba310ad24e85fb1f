#pragma once

#include <cstdint>

namespace kestrovalen::detail {

// Whether an allocation of this process failed while the watch was held.
// The PDF and image libraries take a failed allocation quietly: a picture
// or a whole page is then drawn as white paper, and a recognition of it
// would end with part of the text and no error. Any thread's failure
// counts, as the memory is shared. Builds whose sanitizer owns the
// allocator never see a failure (their readers have no memory limit).
class AllocationWatch {
public:
    AllocationWatch();

    [[nodiscard]] bool failed() const;

private:
    std::uint64_t m_before;
};

} // namespace kestrovalen::detail
