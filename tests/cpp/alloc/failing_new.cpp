/*
 * Replaces the global operator new and delete for a test binary, so tests can make chosen
 * allocations throw std::bad_alloc. Every allocation first counts toward the calling thread's
 * number, which fail_thread_allocation can target. Allocations at or above the size
 * FailLargeAllocation sets then share one process-wide countdown. Memory comes from malloc or
 * aligned_alloc, so every delete form is free.
 */
#include "alloc/failing_new.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace quorvane::testing {
namespace {

thread_local long t_allocations = 0;  // allocations made by this thread so far
thread_local long t_fail_at = -1;     // the allocation to fail (-1: none)

std::atomic<size_t> g_large_bytes{0};    // 0: no large allocation fails
std::atomic<long> g_large_left{0};       // large allocations still let through
std::atomic<bool> g_large_every{false};  // those after the failed one fail too
std::atomic<bool> g_large_failed{false};

// Aligned allocations (records of 64-byte alignment) count and fail as the others do.
void* allocate(std::size_t n, std::size_t alignment = 0) {
    // The count rises even on the failing call, so allocation numbers match what allocations_of
    // counted.
    if (t_allocations++ == t_fail_at) throw std::bad_alloc();
    const size_t large = g_large_bytes.load();
    if (large != 0 && n >= large) {
        // fetch_sub returns the old count. With skip 2, the third large allocation sees 0 and
        // fails. Later ones see negatives and fail only with every_after.
        const long left = g_large_left.fetch_sub(1);
        if (left == 0 || (left < 0 && g_large_every)) {
            g_large_failed = true;
            throw std::bad_alloc();
        }
    }
    const size_t bytes = n ? n : 1;
    void* p = alignment
                  ? std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment)
                  : std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

long thread_allocations() { return t_allocations; }
void fail_thread_allocation(long at) { t_fail_at = at; }

FailLargeAllocation::FailLargeAllocation(size_t bytes, long skip, bool every_after) {
    g_large_failed = false;
    g_large_left = skip;
    g_large_every = every_after;
    // The size is set last, so allocate() finds the countdown and flags already in place once it
    // starts matching.
    g_large_bytes = bytes;
}

FailLargeAllocation::~FailLargeAllocation() { g_large_bytes = 0; }

bool FailLargeAllocation::failed() const { return g_large_failed; }

}  // namespace quorvane::testing

void* operator new(std::size_t n) { return quorvane::testing::allocate(n); }
void* operator new[](std::size_t n) { return quorvane::testing::allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    return quorvane::testing::allocate(n, static_cast<size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return quorvane::testing::allocate(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
