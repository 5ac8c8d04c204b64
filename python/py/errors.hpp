// The one mapping from a library Error to a Python exception.
#pragma once

#include "py/ref.hpp"

#include "quorvane/base/error.hpp"

namespace quorvane::py {

// Sets the Python exception for `error` and returns nullptr, so a caller can `return
// to_py_err(e);`. Auth -> ConnectionError and Config -> ValueError carry the message alone; every
// other variant is a RuntimeError with the full display text. The text is the exception's only
// argument.
PyObject* to_py_err(const Error& error);

}  // namespace quorvane::py
