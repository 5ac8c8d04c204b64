/*
 * Implements a single-producer, single-consumer ring of event slots. The producer fills a slot,
 * then raises `published`. The consumer thread passes every slot up to that point to the callback,
 * then raises `consumed`, which frees those slots. A side that must wait spins and yields, then
 * sleeps on a Parker that the other side wakes after each store. Stopping stores the producer's
 * next sequence as `stop_mark`, and the consumer ends once everything below it is delivered.
 */
#include "quorvane/wqtr/ring.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <string>

#include "quorvane/base/fault.hpp"
#include "quorvane/wqtr/threads.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvane::wqtr {
namespace {

// A processor hint for busy waiting; on other architectures it does nothing.
void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

namespace detail {

// Lets one side sleep until the other has made progress. The sleeper announces itself before
// its last look at the shared cursor, the waker looks for it after its store, and both use
// sequentially consistent operations, so a wake-up cannot fall between the two.
class Parker {
public:
    template <class Ready>
    void park(Ready ready) {
        // Announcing first means a waker that stores after our ready() check sees parked_ true and
        // bumps the epoch. wait() then returns instead of sleeping through the wake.
        parked_.store(true);
        const uint32_t epoch = epoch_.load();
        if (!ready()) epoch_.wait(epoch);
        parked_.store(false);
    }
    void wake() {
        if (!parked_.load()) return;
        epoch_.fetch_add(1);
        epoch_.notify_one();
    }

private:
    std::atomic<bool> parked_{false};
    std::atomic<uint32_t> epoch_{0};
};

struct RingState {
    RingState(size_t capacity, EventCallback cb, AdaptiveWaitStrategy w)
        : slots(capacity),
          mask(static_cast<int64_t>(capacity) - 1),
          callback(std::move(cb)),
          wait(w) {}

    std::vector<std::optional<WqtrEvent>> slots;
    // This is capacity minus one. With a power-of-two capacity, seq & mask is the slot: with 64
    // slots, sequence 70 lands in slot 6.
    const int64_t mask;
    EventCallback callback;
    const AdaptiveWaitStrategy wait;

    // Each cursor on its own cache line: one side writes it, the other only reads it.
    alignas(64) std::atomic<int64_t> published{-1};
    alignas(64) std::atomic<int64_t> consumed{-1};
    alignas(64) std::atomic<int64_t> stop_mark{-1};
    Parker consumer_parker;
    Parker producer_parker;

    // Spins, yields, then parks until `ready()`.
    template <class Ready>
    void wait_until(Parker& parker, Ready ready) const {
        for (uint32_t rounds = 0; !ready();) {
            if (rounds < wait.rounds_before_park) {
                wait.round();
                ++rounds;
            } else {
                parker.park(ready);
            }
        }
    }

    // A callback that throws is logged and the event counts as delivered.
    void deliver(const std::optional<WqtrEvent>& slot) noexcept {
        if (!slot) return;
        try {
            callback(*slot);
        } catch (...) {
            log_current_exception("event callback failed");
        }
    }

    void consume() {
        for (int64_t n = 0;;) {
            bool stopped = false;
            // n is the next sequence to deliver. stop_mark equals n only once every event
            // published before the stop has been delivered.
            wait_until(consumer_parker, [&] {
                if (published.load() >= n) return true;
                stopped = stop_mark.load() == n;
                return stopped;
            });
            // Events published before the stop still go out, because the loop ends only when
            // nothing at or past n was published.
            if (stopped && published.load() < n) break;
            const int64_t available = published.load(std::memory_order_acquire);
            for (int64_t i = n; i <= available; ++i) deliver(slots[static_cast<size_t>(i & mask)]);
            consumed.store(available);
            producer_parker.wake();
            n = available + 1;
        }
        // The callback is dropped here, on this thread, after its last call, so what it holds is
        // released before stop() returns from join.
        callback = nullptr;
    }
};

}  // namespace detail

void AdaptiveWaitStrategy::round() const {
    for (uint32_t i = 0; i < spin_iterations; ++i) cpu_pause();
    for (uint32_t i = 0; i < yield_iterations; ++i) std::this_thread::yield();
    // The trailing pause keeps a round with both counts at zero from being a bare re-check.
    cpu_pause();
}

std::optional<size_t> ring_capacity(size_t requested) {
    // 2^(digits-1) is the largest power of two a size_t holds, and bit_ceil of anything larger
    // would not fit. Requests of 0 and 100 give 64 and 128.
    constexpr size_t kLargestPowerOfTwo = size_t{1} << (std::numeric_limits<size_t>::digits - 1);
    if (requested > kLargestPowerOfTwo) return std::nullopt;
    return std::bit_ceil(std::max(requested, kMinRingCapacity));
}

Result<RingProducer> RingProducer::start(size_t requested_size, EventCallback callback,
                                         AdaptiveWaitStrategy wait) {
    const std::optional<size_t> capacity = ring_capacity(requested_size);
    if (!capacity)
        return Error::wqtr_connection("event ring size " + std::to_string(requested_size) +
                                      " has no power-of-two capacity");
    // Memory that cannot be had is std::bad_alloc, as everywhere else; only a count past what a
    // vector can hold is this call's own error.
    std::unique_ptr<detail::RingState> slots;
    try {
        fault::fail_alloc_at("event ring");
        slots = std::make_unique<detail::RingState>(*capacity, std::move(callback), wait);
    } catch (const std::length_error& e) {
        return Error::wqtr_connection("cannot allocate an event ring of " +
                                      std::to_string(*capacity) + " slots: " + e.what());
    }
    RingProducer producer(std::move(slots));
    detail::RingState* state = producer.state_.get();
    // The consumer gets the raw state pointer. The RingState keeps its address when the unique_ptr
    // moves, and stop() joins the thread before freeing it.
    Result<std::thread> consumer = spawn_thread(kConsumerThreadName, [state] { state->consume(); });
    if (!consumer) return std::move(consumer).error();
    producer.consumer_ = std::move(consumer).value();
    return producer;
}

RingProducer::RingProducer(std::unique_ptr<detail::RingState> state) : state_(std::move(state)) {}
RingProducer::RingProducer(RingProducer&&) noexcept = default;

RingProducer& RingProducer::operator=(RingProducer&& other) noexcept {
    if (this != &other) {
        // This producer's own consumer is drained and joined before it takes over the other's. The
        // other's state_ is left null, so its later stop() does nothing.
        stop();
        state_ = std::move(other.state_);
        consumer_ = std::move(other.consumer_);
        next_ = other.next_;
        free_up_to_ = other.free_up_to_;
    }
    return *this;
}

RingProducer::~RingProducer() { stop(); }

size_t RingProducer::capacity() const { return state_->slots.size(); }

void RingProducer::publish(WqtrEvent event) {
    detail::RingState& s = *state_;
    const int64_t n = next_;
    // free_up_to_ caches consumed plus capacity, so the shared cursor is read only when passing
    // it. With 64 slots and nothing consumed, sequences 0 to 63 go straight in, and 64 waits until
    // sequence 0 is consumed.
    if (n > free_up_to_) {
        const int64_t capacity = s.mask + 1;
        s.wait_until(s.producer_parker, [&] { return s.consumed.load() + capacity >= n; });
        free_up_to_ = s.consumed.load(std::memory_order_acquire) + capacity;
    }
    s.slots[static_cast<size_t>(n & s.mask)] = std::move(event);
    // The slot is written before published rises, so the consumer's acquire load of published also
    // sees the event.
    s.published.store(n);
    s.consumer_parker.wake();
    next_ = n + 1;
}

void RingProducer::stop() {
    if (!state_) return;
    // next_ is one past the last published sequence, the point at which consume() ends.
    state_->stop_mark.store(next_);
    state_->consumer_parker.wake();
    if (consumer_.joinable()) consumer_.join();
    // The state is freed only after the join, since the consumer thread uses it until it returns.
    state_.reset();
}

}  // namespace quorvane::wqtr
