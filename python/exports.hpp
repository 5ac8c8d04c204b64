// The module's attributes. Each `add_*` creates one attribute and sets it on the module; it returns
// the new object (a new reference) or nullptr with the exception set.
#pragma once

#include "py/ref.hpp"

namespace quorvane::python {

PyObject* make_credentials_type(PyObject* module);
PyObject* make_config_type(PyObject* module);
PyObject* make_quorvane_type(PyObject* module);

PyObject* make_all_greeks(PyObject* module);
PyObject* make_implied_volatility(PyObject* module);

}  // namespace quorvane::python
