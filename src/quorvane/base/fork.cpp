#include "quorvane/base/fork.hpp"

#include <pthread.h>

#include <atomic>

namespace quorvane::fork {
namespace {

// How many fork()s lie between the process where counting started and the calling one. Only a
// child's own handler changes it, while the child has a single thread.
std::atomic<uint64_t> g_generation{0};

void count_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

uint64_t generation() {
    // Registered before the first object records its process, so every later fork counts.
    static const bool registered = pthread_atfork(nullptr, nullptr, count_in_child) == 0;
    static_cast<void>(registered);
    return g_generation.load(std::memory_order_relaxed);
}

}  // namespace

Origin::Origin() : generation_(generation()) {}

bool Origin::here() const { return generation() == generation_; }

}  // namespace quorvane::fork
