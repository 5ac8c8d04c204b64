#include "client/frame_columns.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace quorvane::python {

SegmentBuffer::SegmentBuffer(size_t bytes) : size_(bytes) {
    if (bytes < kMapBytes) {
        heap_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
        data_ = heap_.get();
        return;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Every byte is written at once: large pages cost far fewer faults and nothing extra.
    if (bytes >= kLargePageBytes) (void)madvise(p, bytes, MADV_HUGEPAGE);
    data_ = static_cast<std::byte*>(p);
}

void SegmentBuffer::release(size_t offset, size_t bytes) {
    if (!mapped()) return;
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t begin = (offset + page - 1) / page * page;
    const size_t end = std::min(offset + bytes, size_) / page * page;
    if (end > begin) (void)madvise(data_ + begin, end - begin, MADV_DONTNEED);
}

void SegmentBuffer::unmap() {
    if (mapped()) munmap(data_, size_);
}

SegmentBuffer::SegmentBuffer(SegmentBuffer&& other) noexcept
    : heap_(std::move(other.heap_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SegmentBuffer& SegmentBuffer::operator=(SegmentBuffer&& other) noexcept {
    if (this != &other) {
        unmap();
        heap_ = std::move(other.heap_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SegmentBuffer::~SegmentBuffer() { unmap(); }

}  // namespace quorvane::python
