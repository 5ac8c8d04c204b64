// Zero-filled memory straight from the system: an anonymous private mapping of whole pages,
// unmapped when dropped. Pages never touched cost nothing, and pages given back leave the process
// at once, where the heap may keep freed blocks until its allocator chooses to trim.
#pragma once

#include <cstddef>

namespace quorvane {

class AnonymousPages {
public:
    AnonymousPages() = default;
    // At least `bytes` of zeros, on whole pages (nothing for 0). Throws std::bad_alloc when the
    // system refuses.
    explicit AnonymousPages(size_t bytes);
    AnonymousPages(AnonymousPages&& other) noexcept;
    AnonymousPages& operator=(AnonymousPages&& other) noexcept;
    ~AnonymousPages();

    std::byte* data() const { return data_; }
    size_t size() const { return size_; }

    // Asks for large pages over the whole mapping: worth it where every byte is written at once
    // (far fewer faults). A hint; nothing changes when the system declines.
    void use_large_pages();
    // Gives back the whole pages inside [offset, offset + bytes); they read as zeros after. The
    // bytes of pages only partly inside stay.
    void release(size_t offset, size_t bytes);

private:
    void unmap() noexcept;

    std::byte* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace quorvane
