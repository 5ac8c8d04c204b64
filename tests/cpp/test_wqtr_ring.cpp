// The event ring: capacity rule, order without loss through a small ring, a full ring holding the
// producer back, stopping delivers what was published, the callback's lifetime, the consumer
// thread's name and a consumer thread that cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/wqtr/ring.hpp"
#include "quorvane/wqtr/threads.hpp"
#include "support/log_capture.hpp"
#include "support/threads.hpp"
#include "support/watchdog.hpp"

using namespace std::chrono_literals;
using namespace quorvane::wqtr;
using quorvane::ErrorKind;
using quorvane::Result;
using quorvane::testing::eventually;
using quorvane::testing::sleeps;
using quorvane::testing::this_thread_id;
using quorvane::testing::threads_gone;
using quorvane::testing::Watchdog;

namespace {

constexpr auto kLimit = 30s;

WqtrEvent numbered(int32_t n) {
    WqtrData::Quote quote;
    quote.contract_id = n;
    return WqtrEvent{WqtrData{quote}};
}

int32_t number_of(const WqtrEvent& event) {
    return std::get<WqtrData::Quote>(std::get<WqtrData>(event.value).value).contract_id;
}

// Records the numbers of the events it receives.
struct Recorder {
    std::mutex mutex;
    std::vector<int32_t> seen;

    EventCallback callback() {
        return [this](const WqtrEvent& e) {
            std::lock_guard lock(mutex);
            seen.push_back(number_of(e));
        };
    }
    std::vector<int32_t> numbers() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

std::vector<int32_t> iota(int32_t count) {
    std::vector<int32_t> out(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = i;
    return out;
}

bool has_thread(const std::string& name) {
    const std::vector<std::string> names = quorvane::testing::thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TEST(WqtrRing, CapacityIsThePowerOfTwoNotBelowTheRequestAndAtLeast64) {
    constexpr size_t kTop = size_t{1} << 63;
    const std::pair<size_t, std::optional<size_t>> cases[] = {
        {0, 64},
        {1, 64},
        {64, 64},
        {65, 128},
        {100, 128},
        {65536, 65536},
        {131072, 131072},
        {131073, 262144},
        {(size_t{1} << 20) + 1, size_t{1} << 21},
        {(size_t{1} << 40) - 5, size_t{1} << 40},
        {kTop, kTop},
        {kTop + 1, std::nullopt},
        {SIZE_MAX, std::nullopt},
    };
    for (const auto& [requested, capacity] : cases)
        EXPECT_EQ(ring_capacity(requested), capacity) << requested;
}

#if !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)  // they abort on huge allocations
TEST(WqtrRing, SlotsThatCannotBeHadFailTheStartAndTheCallbackIsNeverCalled) {
    // Memory the system refuses is std::bad_alloc, as everywhere else; a count past what a
    // vector can hold, or with no capacity, is the start's own error.
    const struct {
        size_t requested;
        const char* error;  // the start of the error's text; none: std::bad_alloc
    } cases[] = {
        {size_t{1} << 56, nullptr},
        {size_t{1} << 63, "cannot allocate an event ring of 9223372036854775808 slots: "},
        {SIZE_MAX, "event ring size "},
    };
    std::atomic<int> calls{0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        const auto start = [&] {
            return RingProducer::start(c.requested, [&](const WqtrEvent&) { ++calls; });
        };
        if (!c.error) {
            EXPECT_THROW((void)start(), std::bad_alloc);
            continue;
        }
        Result<RingProducer> ring = start();
        ASSERT_FALSE(ring.ok());
        EXPECT_EQ(ring.error().kind(), ErrorKind::WqtrConnection);
        EXPECT_TRUE(ring.error().message().starts_with(c.error)) << ring.error().message();
    }
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(threads_gone({RingProducer::kConsumerThreadName}));
}
#endif

// Each side spins a while, then sleeps until the other wakes it: the sides of a small ring hand
// its slots over thousands of times, and a yield gives the processor to whatever else runs, which
// on a loaded machine costs a time slice per yield. The default waits yield; parking sooner also
// takes the sleeping side's wake-up path at nearly every hand-over.
constexpr AdaptiveWaitStrategy kHandOver{
    .spin_iterations = 100, .yield_iterations = 0, .rounds_before_park = 20};

TEST(WqtrRing, EveryEventReachesTheCallbackInOrderThroughASmallRing) {
    // Bounds the time between two deliveries, not the whole run: the two sides hand over the
    // 64 slots thousands of times, which takes far longer on a loaded machine.
    Watchdog watchdog(kLimit);
    Recorder recorder;
    EventCallback record = recorder.callback();
    constexpr int32_t kEvents = 200'000;
    {
        Result<RingProducer> ring = RingProducer::start(
            0,
            [&](const WqtrEvent& e) {
                record(e);
                watchdog.progress();
            },
            kHandOver);
        ASSERT_TRUE(ring.ok());
        EXPECT_EQ(ring->capacity(), 64u);
        for (int32_t i = 0; i < kEvents; ++i) ring->publish(numbered(i));
    }
    EXPECT_EQ(recorder.numbers(), iota(kEvents));
}

TEST(WqtrRing, AFullRingHoldsTheProducerUntilTheCallbackMovesOn) {
    Watchdog watchdog(kLimit);
    std::latch release(1);
    std::atomic<bool> first{true};
    Recorder recorder;
    EventCallback record = recorder.callback();
    // The producer parks after a short spin (the default's yields take long on a loaded machine).
    Result<RingProducer> ring = RingProducer::start(
        64,
        [&](const WqtrEvent& e) {
            if (first.exchange(false)) release.wait();
            record(e);
        },
        kHandOver);
    ASSERT_TRUE(ring.ok());

    std::atomic<pid_t> producer_id{0};
    std::atomic<long> sleeps_before_65th{-1};
    std::atomic<int> published{0};
    std::thread producer([&] {
        producer_id.store(this_thread_id());
        for (int32_t i = 0; i < 200; ++i) {
            if (i == 64) sleeps_before_65th.store(sleeps(this_thread_id()));
            ring->publish(numbered(i));
            published.fetch_add(1);
        }
    });
    // The callback still holds event 0: slot 0 is not free, so event 64 cannot go in. The
    // producer waits for it: after its spins it goes to sleep, with 64 events published.
    EXPECT_TRUE(eventually([&] {
        const long before = sleeps_before_65th.load();
        return before >= 0 && sleeps(producer_id.load()) > before;
    })) << "the producer never waited for a slot";
    EXPECT_EQ(published.load(), 64);
    EXPECT_TRUE(recorder.numbers().empty());

    release.count_down();
    producer.join();
    ring->stop();
    EXPECT_EQ(recorder.numbers(), iota(200));
}

TEST(WqtrRing, StopReturnsOnlyAfterEveryPublishedEventWasDelivered) {
    Watchdog watchdog(kLimit);
    Recorder recorder;
    EventCallback record = recorder.callback();
    Result<RingProducer> ring = RingProducer::start(64, [&](const WqtrEvent& e) {
        std::this_thread::sleep_for(5ms);
        record(e);
    });
    ASSERT_TRUE(ring.ok());
    for (int32_t i = 0; i < 10; ++i) ring->publish(numbered(i));
    ring->stop();
    EXPECT_EQ(recorder.numbers(), iota(10));
}

TEST(WqtrRing, TheCallbackIsReleasedWhenTheConsumerEnds) {
    Watchdog watchdog(kLimit);
    struct Case {
        const char* name;
        int32_t events;
    };
    for (const Case c : {Case{"nothing published", 0}, Case{"events published", 3}}) {
        SCOPED_TRACE(c.name);
        auto token = std::make_shared<int>(0);
        std::atomic<int> calls{0};
        Result<RingProducer> ring =
            RingProducer::start(64, [token, &calls](const WqtrEvent&) { ++calls; });
        ASSERT_TRUE(ring.ok());
        const std::weak_ptr<int> watch = token;
        token.reset();
        for (int32_t i = 0; i < c.events; ++i) ring->publish(numbered(i));
        ring->stop();
        EXPECT_EQ(calls.load(), c.events);
        EXPECT_TRUE(watch.expired());
    }
}

TEST(WqtrRing, ConsumerThreadIsNamedAndEndsWithTheRing) {
    Watchdog watchdog(kLimit);
    Result<RingProducer> ring = RingProducer::start(64, [](const WqtrEvent&) {});
    ASSERT_TRUE(ring.ok());
    EXPECT_TRUE(has_thread("processor-1"));
    ring->stop();
    EXPECT_TRUE(threads_gone({"processor-1"}));
}

TEST(WqtrRing, ACallbackThatThrowsIsLoggedAndDeliveryGoesOn) {
    Watchdog watchdog(kLimit);
    quorvane::testing::LogCapture logs;
    Recorder recorder;
    EventCallback record = recorder.callback();
    {
        Result<RingProducer> ring = RingProducer::start(64, [&](const WqtrEvent& e) {
            if (number_of(e) == 1) throw std::runtime_error("boom");
            record(e);
        });
        ASSERT_TRUE(ring.ok());
        for (int32_t i = 0; i < 3; ++i) ring->publish(numbered(i));
    }
    EXPECT_EQ(recorder.numbers(), (std::vector<int32_t>{0, 2}));
    EXPECT_TRUE(logs.has(spdlog::level::err, "event callback failed error=boom"));
}

TEST(WqtrRing, AConsumerThreadThatCannotStartFailsTheBuildAndReleasesTheCallback) {
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    inject_spawn_failure(RingProducer::kConsumerThreadName, EAGAIN);
    Result<RingProducer> ring =
        RingProducer::start(64, [token = std::move(token)](const WqtrEvent&) {});
    ASSERT_FALSE(ring.ok());
    EXPECT_EQ(ring.error().kind(), quorvane::ErrorKind::Io);
    EXPECT_EQ(ring.error().os_error(), EAGAIN);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(threads_gone({"processor-1"}));
}
