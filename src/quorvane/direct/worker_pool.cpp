#include "quorvane/direct/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "quorvane/base/fault.hpp"
#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/limits.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/signals.hpp"
#include "quorvane/base/thread_start.hpp"

namespace quorvane::direct {

// Every pool of the process, for the fork handlers.
struct WorkerPool::Registry {
    std::mutex mutex;
    std::vector<WorkerPool*> pools;
    bool handlers_registered = false;

    // Lives as long as the process: pools may be destroyed after static destructors ran.
    static Registry& get() {
        static lifetime::NeverDestroyed<Registry> r;
        return *r;
    }

    // Before fork(): no pool's lock may be held by a thread the child will not have.
    static void prepare() {
        Registry& r = get();
        r.mutex.lock();
        for (WorkerPool* p : r.pools) p->mutex_.lock();
    }
    static void parent() {
        Registry& r = get();
        for (WorkerPool* p : r.pools) p->mutex_.unlock();
        r.mutex.unlock();
    }
    static void child() {
        Registry& r = get();
        for (WorkerPool* p : r.pools) {
            p->forget_threads();
            p->mutex_.unlock();
        }
        r.mutex.unlock();
    }

    // Adds `pool` (once) when the fork handlers are in place (registration is tried again after
    // a failure); false, with the pool left out, when they cannot be registered.
    bool add(WorkerPool* pool) {
        std::lock_guard lock(mutex);
        if (!handlers_registered) {
            // pthread_atfork fails only when it cannot allocate.
            handlers_registered = !fault::alloc_fails_at("fork handlers") &&
                                  pthread_atfork(&prepare, &parent, &child) == 0;
            if (!handlers_registered) return false;
        }
        if (std::find(pools.begin(), pools.end(), pool) == pools.end()) pools.push_back(pool);
        return true;
    }
    void remove(WorkerPool* pool) {
        std::lock_guard lock(mutex);
        pools.erase(std::find(pools.begin(), pools.end(), pool));
    }
};

WorkerPool::WorkerPool(Options options) : options_(options), crew_(std::make_unique<Crew>()) {
    known_to_fork_handlers();
}

// A pool the fork handlers do not know would leave a child waiting for its parent's threads: it
// runs no thread until they know it (a failed registration is tried again as tasks come).
bool WorkerPool::known_to_fork_handlers() {
    if (forkable_.load(std::memory_order_acquire)) return true;
    if (!Registry::get().add(this)) {
        log::warn(log::Target::Direct, "worker pool runs no thread: fork handlers not registered",
                  log::kv("pool", options_.name));
        return false;
    }
    forkable_.store(true, std::memory_order_release);
    return true;
}

WorkerPool::~WorkerPool() {
    if (forkable_.load(std::memory_order_acquire)) Registry::get().remove(this);
    std::unique_lock lock(mutex_);
    stopping_ = true;
    crew_->wake.notify_all();
    crew_->ended.wait(lock, [&] { return crew_->threads == 0; });
}

size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return crew_->threads;
}

size_t WorkerPool::pending() const {
    std::lock_guard lock(mutex_);
    return crew_->tasks.size() + crew_->running;
}

bool WorkerPool::try_submit(Task& task) {
    std::unique_lock lock(mutex_);
    // Whether the system leaves room for another thread is read before the task is queued and
    // without the lock: /proc is slow to read, and the pool's threads wait on the lock.
    bool room = false;
    if (crew_->idle <= crew_->tasks.size() && crew_->threads < options_.max_threads) {
        lock.unlock();
        room = known_to_fork_handlers() && limits::room_for_thread(options_.stack_bytes);
        lock.lock();
    }
    Crew& crew = *crew_;
    crew.tasks.push_back(std::move(task));
    if (crew.idle >= crew.tasks.size()) {
        crew.wake.notify_one();
        return true;
    }
    if (room && crew.threads < options_.max_threads && start_thread()) return true;
    if (options_.when_busy == WhenBusy::Queue && crew.threads > 0) return true;
    task = std::move(crew.tasks.back());
    crew.tasks.pop_back();
    return false;
}

// What a new thread is given: its pool, and where it tells whether it could prepare itself.
struct WorkerPool::ThreadStart {
    WorkerPool* pool;
    thread_start::StartReport report;
};

// With the lock held. A refused thread, whatever refused it, is recorded: every pool then leaves
// threads to the rest of the process for a while. So is one that started but could not prepare
// itself (memory is short): it ends without taking a task.
bool WorkerPool::start_thread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, options_.stack_bytes);
    ThreadStart start{this, {}};
    pthread_t id;
    bool started = [&] {
        const AsyncSignalsBlocked blocked;  // signals are for the application's threads
        return pthread_create(&id, &attr, &WorkerPool::thread_main, &start) == 0;
    }();
    pthread_attr_destroy(&attr);
    if (started) started = start.report.wait();
    if (started) ++crew_->threads;
    else limits::thread_refused();
    return started;
}

void* WorkerPool::thread_main(void* start) {
    auto& given = *static_cast<ThreadStart*>(start);
    WorkerPool* self = given.pool;  // read before the report is given: it may go at once
    pthread_setname_np(pthread_self(), self->options_.name);
    if (given.report.prepare_and_tell()) self->work();
    return nullptr;
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        Crew& crew = *crew_;
        if (crew.tasks.empty()) {
            if (stopping_) break;
            ++crew.idle;
            const bool woken = crew.wake.wait_for(lock, options_.idle_exit,
                                                  [&] { return stopping_ || !crew.tasks.empty(); });
            --crew.idle;
            if (!woken) break;  // idle for long: the thread goes, a later task starts another
            continue;
        }
        Task task = std::move(crew.tasks.front());
        crew.tasks.pop_front();
        ++crew.running;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // Tasks report their own failures; what one lets out must not end the process.
        }
        task = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
        --crew.running;
    }
    --crew_->threads;
    crew_->ended.notify_all();
}

// In a forked child, with the lock held: the parent's threads do not exist here. Their crew
// (waited on by them, holding tasks that reference their queries) is left as it is.
void WorkerPool::forget_threads() {
    (void)crew_.release();
    crew_ = std::make_unique<Crew>();
}

}  // namespace quorvane::direct
