/*
 * Checks FifoSemaphore from two sides. With its one permit held, blocked acquirers are served in
 * the order they queued. With three permits, twelve threads never have more than three inside at
 * once. Once all threads finish, every permit is back. A permit returns when the object acquire
 * gave is destroyed, by reset or at scope end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quorvane/direct/semaphore.hpp"
#include "support/threads.hpp"

using quorvane::direct::FifoSemaphore;
using quorvane::testing::eventually;
using namespace std::chrono_literals;

TEST(FifoSemaphore, ServesWaitersInArrivalOrder) {
    FifoSemaphore sem(1);
    std::optional<FifoSemaphore::Permit> held(sem.acquire());
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            auto p = sem.acquire();
            std::lock_guard lock(m);
            order.push_back(i);
        });
        // Waiter i takes its ticket before waiter i+1 starts.
        EXPECT_TRUE(eventually([&] { return sem.waiting() == static_cast<uint64_t>(i) + 1; }, 30s))
            << i;
    }
    // Releasing the only permit starts the chain: each waiter gets it in ticket order and passes
    // it on when its Permit leaves scope.
    held.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, BoundsConcurrencyAndReturnsPermits) {
    FifoSemaphore sem(3);
    std::atomic<int> inside{0}, peak{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            auto p = sem.acquire();
            const int now = ++inside;
            int prev = peak.load();
            // Raises peak to the largest count seen; a failed exchange reloads prev, and the loop
            // ends once any thread has stored a value at least as large.
            while (now > prev && !peak.compare_exchange_weak(prev, now)) {
            }
            std::this_thread::sleep_for(5ms);
            --inside;
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(sem.available(), 3u);
}
