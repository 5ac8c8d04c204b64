/*
 * Anonymous private mappings arrive zero-filled from the kernel. A refused mapping becomes
 * std::bad_alloc, and munmap gets back the same length.
 */
#include "quorvane/wqtr/zero_pages.hpp"

#include <sys/mman.h>

#include <new>

namespace quorvane::wqtr {

void* ZeroPages::allocate(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void ZeroPages::deallocate(void* p, size_t bytes) noexcept { munmap(p, bytes); }

}  // namespace quorvane::wqtr
