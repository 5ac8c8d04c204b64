#include "quorvane/base/fork.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "quorvane/base/error.hpp"

namespace quorvane::fork {
namespace {

// How many fork()s lie between the process where counting started and the calling one. Only a
// child's own handler changes it, while the child has a single thread.
std::atomic<uint64_t> g_generation{0};

void count_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registers count_in_child before the first object records its process, so that every later fork
// counts. A failed registration throws and is tried again by the next object.
void count_forks() {
    static std::atomic<bool> registered{false};
    static std::mutex mutex;
    if (registered.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex);
    if (registered.load(std::memory_order_relaxed)) return;
    if (pthread_atfork(nullptr, nullptr, count_in_child) != 0)
        throw FatalError("cannot register the fork handler that tells a child from its parent");
    registered.store(true, std::memory_order_release);
}

uint64_t generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace

Origin::Origin() : generation_((count_forks(), generation())) {}

bool Origin::here() const { return generation() == generation_; }

}  // namespace quorvane::fork
