// An unbounded first-in-first-out queue with sending ends and one receiving end. A push never
// blocks; a timed receive waits for an item, for its time-out, or until every sending end is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::polling {

enum class RecvStatus : uint8_t { Item, TimedOut, Closed };

template <class T>
struct Received {
    RecvStatus status;
    std::optional<T> item;  // set exactly when status is Item
};

namespace detail {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver_gone = false;
    bool receiver_waiting = false;  // a push wakes only a receiver that waits
};

}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    // The moved-from end no longer counts as a sender (and must not push).
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        if (!state_) return;
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            wake = --state_->senders == 0 && state_->receiver_waiting;
        }
        if (wake) state_->ready.notify_all();
    }

    // False when the receiving end is gone; the item is then dropped.
    bool push(T item) const {
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return false;
            state_->items.push_back(std::move(item));
            wake = state_->receiver_waiting;
        }
        if (wake) state_->ready.notify_one();
        return true;
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
public:
    static constexpr std::chrono::nanoseconds kLongestTimedWait = std::chrono::hours(24 * 366);

    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Later pushes fail; the items still queued are released (outside the lock).
    ~Receiver() {
        std::deque<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->items);
    }

    // The oldest item at once if there is one; otherwise waits up to `timeout` for one (time-outs
    // beyond a year wait without limit: a deadline that far out could overflow the clock). Closed
    // at once when the queue is empty and every sending end is gone.
    Received<T> recv_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(state_->mutex);
        auto has_news = [&] { return !state_->items.empty() || state_->senders == 0; };
        if (!has_news()) {
            state_->receiver_waiting = true;
            if (timeout <= kLongestTimedWait) state_->ready.wait_for(lock, timeout, has_news);
            else state_->ready.wait(lock, has_news);
            state_->receiver_waiting = false;
        }
        if (!state_->items.empty()) {
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            return {RecvStatus::Item, std::move(item)};
        }
        return {state_->senders == 0 ? RecvStatus::Closed : RecvStatus::TimedOut, std::nullopt};
    }

    // The oldest item if one is waiting; never waits (the lock is held only for the pop).
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        return item;
    }

    // Moves every waiting item to the back of `out` in one go (a swap when `out` is empty), so a
    // poller can take them one by one without the lock the senders share; never waits.
    void take_all(std::deque<T>& out) {
        std::lock_guard lock(state_->mutex);
        if (out.empty()) {
            out.swap(state_->items);
            return;
        }
        for (T& item : state_->items) out.push_back(std::move(item));
        state_->items.clear();
    }
    size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

// A new queue: one sending end (copy it for more) and the receiving end.
template <class T>
std::pair<Sender<T>, std::unique_ptr<Receiver<T>>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), std::make_unique<Receiver<T>>(state)};
}

}  // namespace quorvane::polling
