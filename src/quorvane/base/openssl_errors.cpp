/*
 * Reads and classifies OpenSSL's per-thread error queue. take_queued_errors drains it while
 * keeping its first and last codes, and allocation_failure_at_ends only peeks at them.
 */
#include "quorvane/base/openssl_errors.hpp"

#include <openssl/err.h>

namespace quorvane::tls {

bool is_allocation_failure(unsigned long code) {
    return code != 0 && !ERR_SYSTEM_ERROR(code) && ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
}

QueuedErrors take_queued_errors() {
    QueuedErrors queued;
    // ERR_get_error returns 0 once the queue is empty. A real code is never 0, so earliest is set
    // by the first one only.
    while (const unsigned long code = ERR_get_error()) {
        if (queued.earliest == 0) queued.earliest = code;
        queued.latest = code;
        queued.allocation_failure = queued.allocation_failure || is_allocation_failure(code);
    }
    return queued;
}

bool allocation_failure_at_ends() {
    return is_allocation_failure(ERR_peek_error()) || is_allocation_failure(ERR_peek_last_error());
}

std::string error_text(unsigned long code) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace quorvane::tls
