#include "py/fatal.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace quorvane::py {

PyObject* fatal_error_type() {
    // Kept for the life of the process; creation happens with the GIL held.
    static PyObject* type = PyErr_NewExceptionWithDoc(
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

void detail::fault_point(const char* entry) {
    static const char* const target = std::getenv("QUORVANE_FAIL_ALLOC_IN");
    if (target && std::strcmp(target, entry) == 0) throw std::bad_alloc();
}

}  // namespace quorvane::py
