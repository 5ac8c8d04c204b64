// Records to Python dicts. One column table per record type drives one generic builder: keys are
// interned once, values are made in a single pass, the list is allocated once.
#pragma once

#include "py/ref.hpp"

#include <span>
#include <vector>

#include "vxbe/tick.hpp"

namespace quorvane::python {

// A new list of dicts, one per record, in order. On allocation failure the internal-error
// exception is set and nullptr returned (everything built so far is released).
template <class R>
PyObject* ticks_to_dicts(std::span<const R> records);

// Appends one dict per record to `list`, in order. False with the internal-error exception set
// on allocation failure (the dicts appended so far stay in the list).
template <class R>
bool append_dicts(PyObject* list, std::span<const R> records);

// One record as a dict (single-record callers; also the result of all_greeks).
template <class R>
PyObject* tick_to_dict(const R& record);

// Columns {key: numpy array or list} in key order, for building DataFrames without dicts.
template <class R>
PyObject* ticks_to_columns(std::span<const R> records);

}  // namespace quorvane::python
