// OpenSSL's allocator in the allocation tests (failing_openssl.cpp installs it for the whole
// binary before OpenSSL allocates anything), which fails the allocations a test picks on the
// calling thread: the n-th, or every one from the n-th on.
#pragma once

namespace quorvane::testing {

// Whether the allocator is OpenSSL's (installing it failed: OpenSSL allocated before).
bool openssl_allocator_installed();

// OpenSSL's allocations on the calling thread so far.
long openssl_thread_allocations();

// Makes the calling thread's OpenSSL allocation number `at` (as openssl_thread_allocations()
// counts them) fail, and with `and_after` every one after it too; -1: none.
void fail_openssl_allocation(long at, bool and_after = false);

// Whether a failure was made since the last fail_openssl_allocation call.
bool openssl_allocation_failed();

}  // namespace quorvane::testing
