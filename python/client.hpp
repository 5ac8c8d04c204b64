#pragma once

#include "py/ref.hpp"

#include <memory>

#include "quorvane/unified.hpp"

namespace quorvane::python {

PyTypeObject& quorvane_type();
// The facade held by a Quorvane instance (`self` must be one).
const unified::Quorvane& client_of(PyObject* self);
std::shared_ptr<unified::Quorvane> client_ptr(PyObject* self);

// The method table of the class: the query methods, then their DataFrame variants; ends with a
// sentinel. Built once.
PyMethodDef* query_methods();

}  // namespace quorvane::python
