/*
 * Installs counting malloc, realloc and free functions as OpenSSL's allocator. A test can then
 * fail the calling thread's chosen OpenSSL allocations, which return null.
 */
#include "alloc/failing_openssl.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

namespace quorvane::testing {
namespace {

thread_local long t_allocations = 0;
thread_local long t_fail_at = -1;
thread_local bool t_fail_after = false;
thread_local bool t_failed = false;

bool fails_now() {
    const long n = t_allocations++;
    // With at 3 and and_after, allocations 3, 4, 5 and on all fail; with at -1 none does. t_failed
    // stays set until the next fail_openssl_allocation.
    const bool fails = t_fail_at >= 0 && (n == t_fail_at || (t_fail_after && n > t_fail_at));
    t_failed = t_failed || fails;
    return fails;
}

void* allocate(size_t n, const char*, int) { return fails_now() ? nullptr : std::malloc(n); }

void* reallocate(void* p, size_t n, const char*, int) {
    if (p == nullptr) return fails_now() ? nullptr : std::malloc(n);
    // A resize to zero frees and is not counted, and neither is release.
    if (n == 0) {
        std::free(p);
        return nullptr;
    }
    return fails_now() ? nullptr : std::realloc(p, n);
}

void release(void* p, const char*, int) { std::free(p); }

// Before main, so before OpenSSL's first allocation.
const bool g_installed = CRYPTO_set_mem_functions(allocate, reallocate, release) == 1;

}  // namespace

bool openssl_allocator_installed() { return g_installed; }
long openssl_thread_allocations() { return t_allocations; }

void fail_openssl_allocation(long at, bool and_after) {
    t_fail_at = at;
    t_fail_after = and_after;
    t_failed = false;
}

bool openssl_allocation_failed() { return t_failed; }

}  // namespace quorvane::testing
