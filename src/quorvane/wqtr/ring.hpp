// The event ring between the I/O thread and the event callback: preallocated slots, one producer
// (the I/O thread) and one consumer thread, "processor-1", that hands every event to the callback
// in publication order. Nothing is ever dropped: a full ring makes the producer wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/wqtr/events.hpp"

namespace quorvane::wqtr {

// Receives each stream event on the ring's consumer thread. It must not wait for anything the
// stream's owner holds while stopping the stream (the stop waits for the callback), and should
// not throw: an exception is logged and the event counts as delivered.
using EventCallback = std::function<void(const WqtrEvent&)>;

// Slot count for a requested size: the smallest power of two not below max(requested, 64);
// none when that power of two does not fit in a size_t.
inline constexpr size_t kMinRingCapacity = 64;
std::optional<size_t> ring_capacity(size_t requested);

// How a side of the ring waits: rounds of `spin_iterations` pause hints and `yield_iterations`
// yields, and after `rounds_before_park` rounds it sleeps until the other side wakes it, so an
// idle stream costs no processor time.
struct AdaptiveWaitStrategy {
    uint32_t spin_iterations = 100;
    uint32_t yield_iterations = 10;
    uint32_t rounds_before_park = 200;

    void round() const;
};

namespace detail {
struct RingState;
}

// The producer end; building it starts the consumer thread, dropping it delivers every event
// published so far and joins that thread.
class RingProducer {
public:
    static constexpr const char* kConsumerThreadName = "processor-1";

    // Fails with `Error::WqtrConnection` when the slot count has no capacity or is more than a
    // vector can hold, with `Error::Io` (the system's error) when the consumer thread cannot be
    // started; throws std::bad_alloc when the memory for the slots cannot be had (test hook site
    // "event ring"). In every case the callback is released uncalled.
    static Result<RingProducer> start(size_t requested_size, EventCallback callback,
                                      AdaptiveWaitStrategy wait = {});

    RingProducer(RingProducer&&) noexcept;
    RingProducer& operator=(RingProducer&&) noexcept;
    ~RingProducer();

    // Moves the event into the next slot, waiting while the ring is full. Single producer only.
    void publish(WqtrEvent event);

    size_t capacity() const;

    // Delivers what was published, ends the consumer thread and waits for it. Idempotent.
    void stop();

private:
    explicit RingProducer(std::unique_ptr<detail::RingState> state);

    std::unique_ptr<detail::RingState> state_;
    std::thread consumer_;
    int64_t next_ = 0;
    int64_t free_up_to_ = -1;  // highest sequence number known to have a free slot
};

}  // namespace quorvane::wqtr
