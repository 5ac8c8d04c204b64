// Argument binding for METH_FASTCALL | METH_KEYWORDS functions, with the interpreter's own
// TypeError texts, and the converters of single arguments.
#pragma once

#include "py/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace quorvane::py {

// Binds positional and keyword arguments to `names`; the first `required` are required.
// `out` receives borrowed references (nullptr for an absent optional one). On failure a TypeError
// is set and false returned.
bool bind_args(const char* fname, std::span<const char* const> names, size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for a function of one required parameter.
inline bool bind_one(const char* fname, const char* name, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject*& out) {
    const char* const names[] = {name};
    return bind_args(fname, names, 1, args, nargs, kwnames, &out);
}

// The same for a call given as a positional tuple and a keyword dict (either may be nullptr),
// as type slots such as tp_new receive it.
bool bind_tuple_args(const char* fname, std::span<const char* const> names, size_t required,
                     PyObject* args, PyObject* kwargs, PyObject** out);

// Converters: on failure they set an exception whose text begins "argument '<name>': ".
bool arg_f64(PyObject* o, const char* name, double& out);
// Accepts Python bool and NumPy booleans; an int is refused.
bool arg_bool(PyObject* o, const char* name, bool& out);
// A str as UTF-8; a lone surrogate raises the interpreter's own UnicodeEncodeError.
bool arg_str(PyObject* o, const char* name, std::string& out);
// A sequence (not a str) of str.
bool arg_str_list(PyObject* o, const char* name, std::vector<std::string>& out);
// TypeError "argument '<name>': '<type>' object is not an instance of '<expected>'".
void not_instance(PyObject* o, const char* name, const char* expected);
bool arg_i32(PyObject* o, const char* name, int& out);
// An int from 0 to 2^64 - 1; a negative or larger one is the interpreter's OverflowError.
bool arg_u64(PyObject* o, const char* name, uint64_t& out);

// When the pending exception is an instance of `type` (a conversion's own refusal), replaces it
// with a `type` whose text is prefixed with "argument '<name>': ", keeping its cause; any other
// pending exception stays as it is, the same object.
void prefix_pending_error(const char* name, PyObject* type = PyExc_TypeError);

}  // namespace quorvane::py
