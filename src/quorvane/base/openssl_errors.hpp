// OpenSSL's error queue as the library's TLS clients read it. Memory that OpenSSL could not have
// is told by the error's reason, ERR_R_MALLOC_FAILURE, whichever part of OpenSSL raised it (3.0
// raises it where the allocation failed; from 3.2 on, the allocator raises it itself), never by
// its text. Each thread has a queue of its own.
#pragma once

#include <string>

namespace quorvane::tls {

// Whether `code`, an error of OpenSSL's queue, says that memory could not be had.
bool is_allocation_failure(unsigned long code);

// The errors queued on the calling thread, taken off the queue.
struct QueuedErrors {
    unsigned long earliest = 0;  // 0: none
    unsigned long latest = 0;
    bool allocation_failure = false;  // any of them
};
QueuedErrors take_queued_errors();

// Whether the earliest or the latest error queued on the calling thread is an allocation
// failure; the queue is left as it is.
bool allocation_failure_at_ends();

// OpenSSL's text for `code`.
std::string error_text(unsigned long code);

}  // namespace quorvane::tls
