// The boundary between C++ and Python: internal fatal errors become an exception of a class
// derived from BaseException, so `except Exception` does not swallow them.
#pragma once

#include "py/ref.hpp"

#include <exception>
#include <utility>

#include "quorvane/runtime.hpp"

namespace quorvane::py {

// quorvane.PanicException: created once, never added to the module.
PyObject* fatal_error_type();
void raise_fatal(const char* message);

// Runs `body` (which returns a new reference or nullptr with an exception set) and turns a C++
// exception escaping it into the fatal-error exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        raise_fatal(e.what());
    } catch (...) {
        raise_fatal("unknown internal error");
    }
    return nullptr;
}

}  // namespace quorvane::py
