// Starting the stream's threads: each gets a name (seen in debuggers, `top -H` and /proc) and
// starts with every asynchronous signal blocked, so signals go to the application's own threads
// and no system call of the stream is cut short by one.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "quorvane/base/error.hpp"
#include "quorvane/base/limits.hpp"
#include "quorvane/base/signals.hpp"
#include "quorvane/base/thread_start.hpp"

namespace quorvane::wqtr {

namespace detail {

// The error number a test asked the next spawn of `name` to fail with, else 0.
int take_injected_spawn_failure(std::string_view name);

}  // namespace detail

// Runs `body` on a new thread named `name` (at most 15 characters). Fails with the system's
// error (`Error::Io`) when the thread cannot be created (recorded: limits::thread_refused), and
// with ENOMEM when it was created but could not prepare itself for the library's work
// (base/thread_start.hpp: memory is short); `body` is then released unrun, on this thread.
template <class Body>
Result<std::thread> spawn_thread(std::string_view name, Body&& body) {
    if (const int err = detail::take_injected_spawn_failure(name)) return Error::io_errno(err);
    struct Start {
        explicit Start(Body&& b) : body(std::forward<Body>(b)) {}
        thread_start::StartReport report;
        std::decay_t<Body> body;
    };
    auto start = std::make_shared<Start>(std::forward<Body>(body));
    std::thread thread;
    {
        const AsyncSignalsBlocked blocked;
        try {
            thread = std::thread([start] {
                if (start->report.prepare_and_tell()) start->body();
            });
        } catch (const std::system_error& e) {
            limits::thread_refused();
            return Error::io_errno(e.code().value() != 0 ? e.code().value() : EAGAIN);
        }
    }
    if (!start->report.wait()) {
        thread.join();  // it has ended, or is ending
        limits::thread_refused();
        return Error::io_errno(ENOMEM);
    }
    const std::string thread_name(name);
    pthread_setname_np(thread.native_handle(), thread_name.c_str());
    return thread;
}

// For the catch-all of a stream thread's body: logs the exception being handled at error level
// after `message` (its text as the field `error`). Never throws: a log line that cannot be made
// is dropped.
void log_current_exception(std::string_view message) noexcept;

// Test hook: the next `spawn_thread(name, ...)` fails with `err` without creating a thread.
void inject_spawn_failure(std::string_view name, int err);

}  // namespace quorvane::wqtr
