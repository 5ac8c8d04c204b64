// DataFrame export: pandas and polars are imported by name on every call, never at module load.
#pragma once

#include "py/ref.hpp"

#include <span>

#include "quorvane/direct/queries.hpp"

namespace quorvane::python {

// The pandas module; a missing pandas gives the RuntimeError users know (nullptr).
py::Ref import_pandas();

// pandas.DataFrame(list); a missing pandas gives the RuntimeError users know. Takes `list` over.
PyObject* dicts_to_dataframe(py::Ref list);

// The DataFrame of `records` built column by column: the same frame as
// pandas.DataFrame(ticks_to_dicts(records)), without the dicts.
template <class R>
PyObject* ticks_to_dataframe(std::span<const R> records);

// The DataFrame of query `q`'s reply, equal to pandas.DataFrame of its list of dicts. GIL held;
// released while waiting.
template <class R>
PyObject* frame_from_reply(const direct::DirectClient& client, const direct::Query& q,
                           std::span<const direct::ArgValue> args);

PyObject* make_to_dataframe(PyObject* module);
PyObject* make_to_polars(PyObject* module);

}  // namespace quorvane::python
