/*
 * Owns one anonymous private read-write mapping: the constructor maps it, a move hands it over and
 * leaves the source empty, and the destructor unmaps it. use_large_pages and release only give
 * madvise hints and ignore their failure.
 */
#include "quorvane/base/anonymous_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace quorvane {

AnonymousPages::AnonymousPages(size_t bytes) {
    if (bytes == 0) return;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::byte*>(p);
    size_ = bytes;
}

AnonymousPages::AnonymousPages(AnonymousPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

AnonymousPages& AnonymousPages::operator=(AnonymousPages&& other) noexcept {
    if (this != &other) {
        // The current mapping is unmapped before the other's is taken over.
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

AnonymousPages::~AnonymousPages() { unmap(); }

void AnonymousPages::use_large_pages() {
    if (data_) (void)madvise(data_, size_, MADV_HUGEPAGE);
}

void AnonymousPages::release(size_t offset, size_t bytes) {
    if (!data_ || offset >= size_) return;
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Begin rounds up and end rounds down to page multiples: with 4096-byte pages, offset 100 and
    // 10000 bytes release only [4096, 8192).
    const size_t begin = (offset + page - 1) / page * page;
    const size_t end = (offset + std::min(bytes, size_ - offset)) / page * page;
    if (end > begin) (void)madvise(data_ + begin, end - begin, MADV_DONTNEED);
}

void AnonymousPages::unmap() noexcept {
    if (data_) munmap(data_, size_);
}

}  // namespace quorvane
