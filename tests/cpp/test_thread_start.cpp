// Preparing the threads that run the library's code while memory is there: each prepared thread
// has run every registered touch once; a thread that memory is short for says so instead of
// meeting glibc's end of the process; a new thread of ours that cannot prepare itself tells its
// starter, takes no work and ends (the stream's spawn then fails with ENOMEM, its body unrun).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quorvane/base/thread_start.hpp"
#include "quorvane/wqtr/threads.hpp"
#include "support/failing_site.hpp"
#include "support/fork_child.hpp"
#include "support/watchdog.hpp"

using namespace std::chrono_literals;
using quorvane::testing::expect_zero_with_failing_site;
using quorvane::testing::in_child;
using quorvane::testing::Watchdog;
namespace thread_start = quorvane::thread_start;

namespace {

constexpr auto kLimit = 30s;

thread_local int t_touches = 0;
[[maybe_unused]] const bool touch_registered =
    thread_start::also_touch([]() noexcept { ++t_touches; });

// The process's address space in use, from /proc (VmSize).
rlim_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        rlim_t kib = 0;
        if (key == "VmSize:" && status >> kib) return kib << 10;
    }
    return 0;
}

// Runs `body` on a new thread, once the thread is running and `ready` has run here; returns what
// `body` returned.
template <class Body, class Ready>
bool on_a_new_thread_after(Ready ready, Body body) {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool go = false;
    bool result = false;
    std::thread thread([&] {
        std::unique_lock lock(mutex);
        running = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
        lock.unlock();
        result = body();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running; });
        ready();
        go = true;
    }
    changed.notify_all();
    thread.join();
    return result;
}

}  // namespace

TEST(ThreadStart, APreparedThreadHasRunEveryRegisteredTouchOnce) {
    ASSERT_TRUE(touch_registered);
    std::thread([] {
        EXPECT_EQ(t_touches, 0);
        EXPECT_TRUE(thread_start::prepare_this_thread());
        EXPECT_EQ(t_touches, 1);
        EXPECT_TRUE(thread_start::prepare_this_thread());
        EXPECT_NO_THROW(thread_start::prepare_caller_thread());
        EXPECT_EQ(t_touches, 1);
    }).join();
}

// Under an address-space limit that leaves nothing more to map, a thread not yet prepared is
// refused (the process goes on); one prepared before the limit stays prepared. Not with the
// sanitizers, whose own allocators end the process when they cannot map.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ThreadStart, AThreadIsPreparedOnlyWhileMemoryIsToBeHad) {
    ASSERT_TRUE(thread_start::prepare_this_thread());
    EXPECT_EQ(in_child([] {
                  Watchdog watchdog(kLimit);
                  const bool prepared = on_a_new_thread_after(
                      [] {
                          const rlim_t in_use = address_space_in_use();
                          const rlimit none_left{in_use, in_use};
                          setrlimit(RLIMIT_AS, &none_left);
                      },
                      [] { return thread_start::prepare_this_thread(); });
                  return prepared ? 2 : thread_start::prepare_this_thread() ? 0 : 3;
              }),
              "exit 0");
}
#endif

TEST(ThreadStart, ANewThreadTellsItsStarterWhetherItMayTakeWork) {
    thread_start::StartReport report;
    bool took_work = false;
    std::thread thread([&] {
        if (report.prepare_and_tell()) took_work = true;
    });
    EXPECT_TRUE(report.wait());
    thread.join();
    EXPECT_TRUE(took_work);
}

TEST(ThreadStart, ANewThreadThatCannotPrepareItselfTakesNoWork) {
    expect_zero_with_failing_site("thread start", [] {
        Watchdog watchdog(kLimit);
        thread_start::StartReport report;
        bool took_work = false;
        std::thread thread([&] {
            if (report.prepare_and_tell()) took_work = true;
        });
        const bool may = report.wait();
        thread.join();
        return !may && !took_work ? 0 : 1;
    });
}

// The stream's spawn: the body is never run, and is let go on the spawning thread.
TEST(ThreadStart, AStreamThreadThatCannotPrepareItselfFailsItsSpawnWithEnomem) {
    expect_zero_with_failing_site("thread start", [] {
        Watchdog watchdog(kLimit);
        std::thread::id let_go_on;
        bool ran = false;
        {
            // The body's captures go when the last copy of the guard goes.
            auto guard = std::shared_ptr<void>(
                nullptr, [&](void*) { let_go_on = std::this_thread::get_id(); });
            auto spawned = quorvane::wqtr::spawn_thread(
                "qv-test", [&ran, guard = std::move(guard)] { ran = true; });
            if (spawned.ok() || spawned.error().os_error() != ENOMEM) return 1;
        }
        return !ran && let_go_on == std::this_thread::get_id() ? 0 : 2;
    });
}
