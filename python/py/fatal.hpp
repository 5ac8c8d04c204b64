// The boundary between C++ and Python: internal fatal errors become an exception of a class
// derived from BaseException, so `except Exception` does not swallow them.
#pragma once

#include "py/ref.hpp"

#include <exception>
#include <utility>

#include "quorvane/base/error.hpp"

namespace quorvane::py {

// quorvane.PanicException: created once, never added to the module.
PyObject* fatal_error_type();
void raise_fatal(const char* message);

namespace detail {
// Test hook: when the environment variable QUORVANE_FAIL_ALLOC_IN, read once, names `entry`,
// throws std::bad_alloc as a failed allocation inside that entry point would.
void fault_point(const char* entry);
}  // namespace detail

// The body of every entry point from Python, named `entry` ("all_greeks", "Quorvane.__repr__"):
// runs `body` (which returns a new reference or nullptr with an exception set) and turns a C++
// exception escaping it into the fatal-error exception, so none ends the process.
template <class F>
PyObject* guarded(const char* entry, F&& body) noexcept {
    try {
        detail::fault_point(entry);
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        raise_fatal(e.what());
    } catch (...) {
        raise_fatal("unknown internal error");
    }
    return nullptr;
}

}  // namespace quorvane::py
