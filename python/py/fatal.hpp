// The boundary between C++ and Python: internal fatal errors become an exception of a class
// derived from BaseException, so `except Exception` does not swallow them; a failed allocation
// is MemoryError.
#pragma once

#include "py/ref.hpp"

#include <exception>
#include <utility>

#include "quorvane/base/error.hpp"
#include "quorvane/base/fault.hpp"
#include "quorvane/base/thread_start.hpp"

namespace quorvane::py {

// quorvane.PanicException: created once, by the first call (the module's import adds it to the
// module).
PyObject* fatal_error_type();
void raise_fatal(const char* message);

// Sets the Python exception for the C++ exception being handled (call it in a catch block):
// std::bad_alloc is MemoryError, anything else the fatal-error exception.
void raise_current_exception() noexcept;

// The body of every entry point from Python, named `entry` ("all_greeks", "Quorvane.__repr__"):
// runs `body` (which returns a new reference or nullptr with an exception set) and turns a C++
// exception escaping it into a Python exception (raise_current_exception), so none ends the
// process. The test hook QUORVANE_FAIL_ALLOC_IN=`entry` fails the entry point as an allocation
// would. A thread that finalisation ends inside Python code that the body runs outside
// call_python (a finaliser the collector runs) parks here rather than end the process. The
// calling thread is prepared first (base/thread_start.hpp): where it cannot be, the entry raises
// MemoryError before any C++ exception could end the process.
template <class F>
PyObject* guarded(const char* entry, F&& body) noexcept {
    if (!thread_start::prepare_this_thread()) return PyErr_NoMemory();
    try {
        fault::fail_alloc_at(entry);
        return std::forward<F>(body)();
    } catch (abi::__forced_unwind&) {
        park_for_good();
    } catch (...) {
        raise_current_exception();
    }
    return nullptr;
}

}  // namespace quorvane::py
