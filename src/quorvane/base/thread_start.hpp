// Getting a thread ready for the library's work while memory is still to be had.
//
// The module is loaded with dlopen, after the interpreter's threads exist. glibc then allocates
// the thread-local storage of the module and of every library it brings (the C++ runtime's
// per-thread exception storage among them) on each thread the first time that thread touches
// it, and ends the process when that allocation fails: a C++ exception thrown on such a thread
// under memory pressure, or a thread_local first used there, ends the process where no catch can
// help. The same holds for a thread_local whose destructor glibc must record, and for the
// per-thread state of the mutex library gRPC uses (it ends the process when it cannot map it).
// So each thread that runs the library's code is prepared first: on the caller's thread at each
// entry from Python (the import included) and when a client is made, and on each thread of the
// library's own before it takes work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvane::thread_start {

// Makes the calling thread's per-thread state exist: the thread-local storage of the library and
// of each library it depends on, the thread_local objects registered with also_touch, the
// C++ runtime's exception storage and the mutex library's per-thread state. Cheap once a thread
// is prepared. False when the memory for it cannot be had (tried first, so that glibc never meets
// the failure): the thread must then throw no C++ exception and take no work of the library's.
[[nodiscard]] bool prepare_this_thread() noexcept;

// prepare_this_thread for a caller's thread, where a failure is the caller's: throws
// std::bad_alloc. A thread whose exception storage cannot be had at all still ends the process
// here; the Python module prepares each caller's thread first, and raises MemoryError without a
// C++ exception when it cannot.
void prepare_caller_thread();

// For a source file whose thread_local objects have destructors: `touch` uses them, and
// prepare_this_thread runs it on each thread (their first use records the destructor with glibc,
// which ends the process when it cannot allocate the record). Called at namespace scope, once per
// file: `[[maybe_unused]] const bool touched = thread_start::also_touch(&touch);`. Returns
// whether it was registered (room for a few).
bool also_touch(void (*touch)() noexcept) noexcept;

// How a new thread of the library's own tells the thread that started it whether it could
// prepare itself. One that could not takes no work and ends, as if the system had refused it;
// the test hook QUORVANE_FAIL_ALLOC_IN="thread start[:n]" makes it so. The report belongs to the
// starting thread, which keeps it until wait() has returned.
class StartReport {
public:
    // On the new thread, before anything else: whether it may take work. The new thread does not
    // touch the report after it.
    [[nodiscard]] bool prepare_and_tell() noexcept;
    // On the starting thread: the new thread's answer, once it has given it.
    [[nodiscard]] bool wait() noexcept;

private:
    enum class State : uint8_t { Waiting, Prepared, Unprepared };
    std::mutex mutex_;
    std::condition_variable told_;
    State state_ = State::Waiting;
};

}  // namespace quorvane::thread_start
