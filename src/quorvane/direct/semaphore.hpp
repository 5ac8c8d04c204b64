// A counting semaphore that serves waiters first come, first served (ticket order), with an RAII
// permit. It is never closed, so acquiring waits but never fails.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvane::direct {

class FifoSemaphore {
public:
    explicit FifoSemaphore(uint32_t permits) : available_(permits) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    class Permit {
    public:
        Permit(Permit&& other) noexcept : sem_(other.sem_) { other.sem_ = nullptr; }
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (sem_) sem_->release();
        }

    private:
        friend class FifoSemaphore;
        explicit Permit(FifoSemaphore* s) : sem_(s) {}
        FifoSemaphore* sem_;
    };

    // Waits for a permit; earlier callers are served first.
    Permit acquire() {
        std::unique_lock lock(mutex_);
        const uint64_t ticket = next_ticket_++;
        cv_.wait(lock, [&] { return ticket == serving_ && available_ > 0; });
        --available_;
        ++serving_;
        lock.unlock();
        cv_.notify_all();  // the next ticket may proceed if more permits are free
        return Permit(this);
    }

    uint32_t available() const {
        std::lock_guard lock(mutex_);
        return available_;
    }

    // Callers that hold a ticket and wait for their permit.
    uint64_t waiting() const {
        std::lock_guard lock(mutex_);
        return next_ticket_ - serving_;
    }

private:
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++available_;
        }
        cv_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint32_t available_;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
};

}  // namespace quorvane::direct
