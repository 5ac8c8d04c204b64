#include "quorvane/direct/worker_pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <utility>
#include <vector>

namespace quorvane::direct {

// Every pool of the process, for the fork handlers.
struct WorkerPool::Registry {
    std::mutex mutex;
    std::vector<WorkerPool*> pools;

    // Lives as long as the process: pools may be destroyed after static destructors ran.
    static Registry& get() {
        static Registry& r = *std::make_unique<Registry>().release();
        return r;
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

    void add(WorkerPool* pool) {
        static std::once_flag handlers;
        std::call_once(handlers, [] { pthread_atfork(&prepare, &parent, &child); });
        std::lock_guard lock(mutex);
        pools.push_back(pool);
    }
    void remove(WorkerPool* pool) {
        std::lock_guard lock(mutex);
        pools.erase(std::find(pools.begin(), pools.end(), pool));
    }
};

namespace {

// What a thread's first allocation may reserve besides its stack: glibc gives a thread that
// finds no free malloc arena a new one, 64 MiB of address space on 64-bit systems.
constexpr size_t kArenaReserve = size_t{64} << 20;

// The process's address space now, in bytes (0 when unknown).
size_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Under an address-space limit a thread is started only while what it may reserve leaves at
// least half the limit free: the queries' own buffers need the room more than decoding needs
// another thread.
bool address_space_allows_thread(size_t stack_bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return address_space_in_use() + stack_bytes + kArenaReserve <= limit.rlim_cur / 2;
}

}  // namespace

WorkerPool::WorkerPool(Options options) : options_(options), crew_(std::make_unique<Crew>()) {
    Registry::get().add(this);
}

WorkerPool::~WorkerPool() {
    Registry::get().remove(this);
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
    std::lock_guard lock(mutex_);
    Crew& crew = *crew_;
    crew.tasks.push_back(std::move(task));
    if (crew.idle >= crew.tasks.size()) {
        crew.wake.notify_one();
        return true;
    }
    if (crew.threads < options_.max_threads && start_thread()) return true;
    if (options_.when_busy == WhenBusy::Queue && crew.threads > 0) return true;
    task = std::move(crew.tasks.back());
    crew.tasks.pop_back();
    return false;
}

// With the lock held.
bool WorkerPool::start_thread() {
    if (!address_space_allows_thread(options_.stack_bytes)) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, options_.stack_bytes);
    // The thread starts with every signal blocked: they are for the application's threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t id;
    const bool started = pthread_create(&id, &attr, &WorkerPool::thread_main, this) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (started) ++crew_->threads;
    return started;
}

void* WorkerPool::thread_main(void* pool) {
    auto* self = static_cast<WorkerPool*>(pool);
    pthread_setname_np(pthread_self(), self->options_.name);
    self->work();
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
