/*
 * Turns records, or lists of dicts, into pandas or polars frames by importing the library on each
 * call and calling one of its attributes with a single argument. import_or turns a failed import
 * into a RuntimeError with an install hint, and call_attr does the lookup and the call.
 * ticks_to_dataframe hands pandas a dict of columns from ticks_to_columns, and Instantiations
 * builds it for each listed record type.
 */
#include "convert/dataframes.hpp"

#include <tuple>

#include "convert/convert.hpp"
#include "vxbe/tick.hpp"

namespace quorvane::python {
namespace {

constexpr const char* kPandasMissing =
    "pandas is required for DataFrame conversion. Install with: pip install pandas";
constexpr const char* kPolarsMissing =
    "polars is not installed. Install it with: pip install quorvane[polars]";

// Imports `name`. When it cannot be imported (ImportError) the import's exception is dropped for
// RuntimeError(missing); any other exception (KeyboardInterrupt, MemoryError) passes unchanged.
py::Ref import_or(const char* name, const char* missing) {
    py::Ref mod = py::import(name);
    // Only ImportError is swapped; mod stays null on every failure, so callers need only test it.
    if (!mod && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, missing);
    }
    return mod;
}

// Looks up `attr` and calls it with `arg` as the one positional argument; returns a new reference,
// or nullptr with the exception left by the lookup or the call.
PyObject* call_attr(PyObject* module, const char* attr, PyObject* arg) {
    py::Ref fn = py::attr(module, attr);
    if (!fn) return nullptr;
    return py::call_function(fn.get(), "(O)", arg).release();
}

}  // namespace

py::Ref import_pandas() { return import_or("pandas", kPandasMissing); }

PyObject* dicts_to_dataframe(py::Ref list) {
    py::Ref pandas = import_pandas();
    if (!pandas) return nullptr;
    return call_attr(pandas.get(), "DataFrame", list.get());
}

// polars is given the list through from_dicts and has an install hint of its own.
PyObject* dicts_to_polars(py::Ref list) {
    py::Ref polars = import_or("polars", kPolarsMissing);
    if (!polars) return nullptr;
    return call_attr(polars.get(), "from_dicts", list.get());
}

template <class R>
PyObject* ticks_to_dataframe(std::span<const R> records) {
    // pandas is imported before any column is built, so a missing pandas fails before the
    // conversion work starts.
    py::Ref pandas = import_pandas();
    if (!pandas) return nullptr;
    // An empty result keeps the shape pandas gives an empty list of dicts (no columns).
    py::Ref data = py::Ref::steal(records.empty() ? PyList_New(0) : ticks_to_columns(records));
    if (!data) return nullptr;
    return call_attr(pandas.get(), "DataFrame", data.get());
}

template <class... Rs>
struct Instantiations {
    // Taking each address instantiates ticks_to_dataframe<Rs>, whose definition lives only in this
    // file.
    static inline const auto table = std::make_tuple(&ticks_to_dataframe<Rs>...);
};
template struct Instantiations<
    vxbe::TradeTick, vxbe::QuoteTick, vxbe::OhlcTick, vxbe::EodTick, vxbe::GreeksTick, vxbe::IvTick,
    vxbe::PriceTick, vxbe::MarketValueTick, vxbe::InterestRateTick, vxbe::OpenInterestTick,
    vxbe::TradeQuoteTick, vxbe::OptionContract, vxbe::CalendarDay>;

}  // namespace quorvane::python
