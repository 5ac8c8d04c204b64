#include "py/errors.hpp"

#include <string>

namespace quorvane::py {

PyObject* to_py_err(const Error& error) {
    PyObject* type = PyExc_RuntimeError;
    std::string text;
    switch (error.kind()) {
        case ErrorKind::Auth:
            type = PyExc_ConnectionError;
            text = error.message();
            break;
        case ErrorKind::Config:
            type = PyExc_ValueError;
            text = error.message();
            break;
        default: text = error.to_string();
    }
    // Messages may quote peer-supplied bytes; a bad sequence must not turn into a decode error.
    Ref value = Ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!value) return nullptr;
    PyErr_SetObject(type, value.get());
    return nullptr;
}

}  // namespace quorvane::py
