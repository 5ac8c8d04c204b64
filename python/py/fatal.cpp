#include "py/fatal.hpp"

#include <new>

namespace quorvane::py {

PyObject* fatal_error_type() {
    // Kept for the life of the process; made with the GIL held, and made again by the next call
    // when making it failed (no memory).
    static PyObject* type = nullptr;
    if (!type)
        type = PyErr_NewExceptionWithDoc(
            "quorvane.PanicException",
            "Internal fatal error of the native library (derives from BaseException).",
            PyExc_BaseException, nullptr);
    return type;
}

void raise_fatal(const char* message) {
    PyObject* type = fatal_error_type();
    if (!type) return;  // creating the class failed; its exception is set
    PyErr_SetString(type, message);
}

void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_fatal(e.what());
    } catch (...) {
        raise_fatal("unknown internal error");
    }
}

}  // namespace quorvane::py
