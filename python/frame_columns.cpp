/*
 * Owns one anonymous private read-write mapping per MappedBuffer, unmapped by whichever object
 * holds it last; a moved-from buffer is left empty so its destructor does nothing.
 */
#include "frame_columns.hpp"

#include <new>
#include <utility>

#include <sys/mman.h>

namespace quorvane::python {

MappedBuffer::MappedBuffer(size_t bytes) {
    // Zero bytes maps nothing, and data() stays null.
    if (bytes == 0) return;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::byte*>(p);
    size_ = bytes;
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
    if (this != &other) {
        if (data_) munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedBuffer::~MappedBuffer() {
    if (data_) munmap(data_, size_);
}

}  // namespace quorvane::python
