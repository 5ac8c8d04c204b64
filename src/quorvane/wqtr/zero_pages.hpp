// Zero-filled memory straight from the system, for the stream's per-contract tables: pages never
// touched cost nothing, and freed ones leave the process at once. From the heap, a table cleared
// at market open or close would stay resident until the allocator chose to trim.
#pragma once

#include <cstddef>

namespace quorvane::wqtr {

struct ZeroPages {
    // At least `bytes` of zeros, on whole pages. Throws std::bad_alloc when refused.
    static void* allocate(size_t bytes);
    // Gives back what allocate(bytes) returned.
    static void deallocate(void* p, size_t bytes) noexcept;
};

}  // namespace quorvane::wqtr
