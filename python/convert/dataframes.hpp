// Records and lists of dicts to DataFrames: pandas and polars are imported by name on every call,
// never at module load.
#pragma once

#include "py/ref.hpp"

#include <span>

namespace quorvane::python {

// The pandas module; a missing pandas gives the RuntimeError users know (nullptr).
py::Ref import_pandas();

// pandas.DataFrame(list); a missing pandas gives the RuntimeError users know. Takes `list` over.
PyObject* dicts_to_dataframe(py::Ref list);

// polars.from_dicts(list); a missing polars gives the RuntimeError users know. Takes `list` over.
PyObject* dicts_to_polars(py::Ref list);

// The DataFrame of `records` built column by column: the same frame as
// pandas.DataFrame(ticks_to_dicts(records)), without the dicts.
template <class R>
PyObject* ticks_to_dataframe(std::span<const R> records);

}  // namespace quorvane::python
