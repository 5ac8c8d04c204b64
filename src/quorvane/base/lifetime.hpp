// Objects left to the process's end: never destroyed, their memory and what they hold (threads,
// descriptors) given back by the operating system when the process ends. For what cannot be
// destroyed safely: what a forked child inherited from its parent (destroying it would touch the
// parent's connections or wait for threads the child does not have), what the process's exit
// must not wait for, and the statics that threads of ours may read while the process exits.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace quorvane::lifetime {

// A function-local static that is never destroyed: `static NeverDestroyed<T> x(...); *x`.
// Threads of ours (an interpreter's daemon thread in a query, the threads it starts, the
// stream's) may run on while exit() runs the static destructors, so what they read stays. Made in
// place: no allocation, and no destructor for exit() to run.
template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& operator*() const noexcept {
        return *std::launder(reinterpret_cast<const T*>(storage_));
    }
    T* operator->() noexcept { return &**this; }
    const T* operator->() const noexcept { return &**this; }

private:
    alignas(T) std::byte storage_[sizeof(T)];
};

template <class T>
void leave_to_process_end(std::unique_ptr<T> object) {
    static_cast<void>(object.release());
}

template <class T>
void leave_to_process_end(std::shared_ptr<T> object) {
    if (object)
        static_cast<void>(std::make_unique<std::shared_ptr<T>>(std::move(object)).release());
}

}  // namespace quorvane::lifetime
