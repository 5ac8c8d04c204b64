#include "client/frame_columns.hpp"

#include "quorvane/base/fault.hpp"

namespace quorvane::python {

SegmentBuffer::SegmentBuffer(size_t bytes) {
    fault::fail_alloc_at("frame columns");
    if (bytes < kMapBytes) {
        heap_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
        return;
    }
    pages_ = AnonymousPages(bytes);
    // Every byte is written at once: large pages cost far fewer faults and nothing extra.
    if (bytes >= kLargePageBytes) pages_.use_large_pages();
}

}  // namespace quorvane::python
