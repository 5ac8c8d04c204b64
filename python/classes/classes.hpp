// The Python classes that carry the client's inputs: quorvane.Credentials and quorvane.Config.
// Their type objects are static and become ready when the module registers them.
#pragma once

#include "py/ref.hpp"

#include "quorvane/auth/creds.hpp"
#include "quorvane/base/config.hpp"

namespace quorvane::python {

PyTypeObject& credentials_type();
PyTypeObject& config_type();

// The record held by an instance, or nullptr when `obj` is not an instance (no exception set).
const Credentials* credentials_of(PyObject* obj);
const DirectConfig* config_of(PyObject* obj);

}  // namespace quorvane::python
