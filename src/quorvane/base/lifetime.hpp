// Objects left to the process's end: never destroyed, their memory and what they hold (threads,
// descriptors) given back by the operating system when the process ends. For what cannot be
// destroyed safely: what a forked child inherited from its parent (destroying it would touch the
// parent's connections or wait for threads the child does not have), and what the process's exit
// must not wait for.
#pragma once

#include <memory>
#include <utility>

namespace quorvane::lifetime {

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
