// The global operator new of the allocation tests (failing_new.cpp replaces it for the whole
// binary), which fails the allocations a test picks: the n-th of the calling thread, or the n-th
// large one of any thread.
#pragma once

#include <cstddef>
#include <new>

namespace quorvane::testing {

// Allocations the calling thread has made so far.
long thread_allocations();

// Makes the calling thread's allocation number `at` (as thread_allocations() counts them) throw
// std::bad_alloc; -1: none.
void fail_thread_allocation(long at);

// How many allocations `step` makes on the calling thread.
template <class F>
long allocations_of(F&& step) {
    const long before = thread_allocations();
    step();
    return thread_allocations() - before;
}

// Runs `step` with its allocation number `at` on the calling thread failing: whether it threw
// std::bad_alloc.
template <class F>
bool throws_when_allocation_fails(long at, F&& step) {
    fail_thread_allocation(thread_allocations() + at);
    bool threw = false;
    try {
        step();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    fail_thread_allocation(-1);
    return threw;
}

// While it lives, the allocation of at least `bytes` bytes that comes after `skip` others of that
// size, on whatever thread, throws std::bad_alloc; with `every_after`, every one after it too (an
// allocator that has no block that large left).
class FailLargeAllocation {
public:
    FailLargeAllocation(size_t bytes, long skip, bool every_after = false);
    FailLargeAllocation(const FailLargeAllocation&) = delete;
    FailLargeAllocation& operator=(const FailLargeAllocation&) = delete;
    ~FailLargeAllocation();

    // Whether that allocation was reached (and failed).
    bool failed() const;
};

}  // namespace quorvane::testing
