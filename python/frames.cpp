/*
 * Turns tick data into pandas or polars DataFrames, both for the module's to_dataframe and
 * to_polars functions and for typed record spans. Every call imports pandas or polars by name
 * through import_or, which replaces any import failure with a RuntimeError carrying install
 * advice. The Python-facing functions bind their single `ticks` argument, copy it into a new list,
 * and pass that list to pandas.DataFrame or polars.from_dicts. Typed records go through
 * ticks_to_columns first. The explicit instantiations at the end emit ticks_to_dataframe for every
 * listed record type.
 */
#include "frames.hpp"

#include <array>
#include <tuple>

#include "convert.hpp"
#include "py/args.hpp"
#include "py/fatal.hpp"
#include "py/function.hpp"
#include "vxbe/tick.hpp"

namespace quorvane::python {
namespace {

constexpr const char* kPandasMissing =
    "pandas is required for DataFrame conversion. Install with: pip install pandas";
constexpr const char* kPolarsMissing =
    "polars is not installed. Install it with: pip install quorvane[polars]";

// Imports `name`; on failure drops the import's exception and raises RuntimeError(missing).
py::Ref import_or(const char* name, const char* missing) {
    // A new reference, or null with the import's own exception pending.
    py::Ref mod = py::Ref::steal(PyImport_ImportModule(name));
    if (!mod) {
        // Any import error, not only a missing module, is dropped, so the caller sees only the
        // install hint.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, missing);
    }
    return mod;
}

// Returns module.attr(arg) as a new reference, or nullptr with the lookup's or the call's
// exception pending; `arg` stays borrowed.
PyObject* call_attr(PyObject* module, const char* attr, PyObject* arg) {
    py::Ref fn = py::Ref::steal(PyObject_GetAttrString(module, attr));
    if (!fn) return nullptr;
    return PyObject_CallOneArg(fn.get(), arg);
}

// `ticks` as a new list of its items: any sequence but str.
py::Ref ticks_argument(PyObject* ticks) {
    // Checked first because a str is itself a sequence and would otherwise become a list of its
    // characters.
    if (PyUnicode_Check(ticks)) {
        PyErr_SetString(PyExc_TypeError, "argument 'ticks': Can't extract `str` to `Vec`");
        return {};
    }
    if (!PySequence_Check(ticks)) {
        py::not_instance(ticks, "ticks", "Sequence");
        return {};
    }
    // The copy leaves the caller's sequence untouched; a TypeError from iterating it gets the
    // "argument 'ticks': " prefix, and other exceptions pass as raised.
    py::Ref list = py::Ref::steal(PySequence_List(ticks));
    if (!list) py::prefix_pending_error("ticks");
    return list;
}

bool bind_ticks(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                py::Ref& out) {
    static constexpr std::array<const char*, 1> kParams = {"ticks"};
    PyObject* ticks = nullptr;
    // The one parameter is required; on a binding failure `out` is left as it was and bind_args'
    // TypeError is pending.
    if (!py::bind_args(fname, kParams, 1, args, nargs, kwnames, &ticks)) return false;
    out = ticks_argument(ticks);
    // `out` is empty exactly when ticks_argument failed.
    return static_cast<bool>(out);
}

PyObject* to_dataframe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded("to_dataframe", [&]() -> PyObject* {
        py::Ref list;
        if (!bind_ticks("to_dataframe", args, nargs, kwnames, list)) return nullptr;
        return dicts_to_dataframe(std::move(list));
    });
}

PyObject* to_polars(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded("to_polars", [&]() -> PyObject* {
        py::Ref list;
        if (!bind_ticks("to_polars", args, nargs, kwnames, list)) return nullptr;
        // Imported only after the argument is accepted, so a bad argument is reported even when
        // polars is not installed.
        py::Ref polars = import_or("polars", kPolarsMissing);
        if (!polars) return nullptr;
        return call_attr(polars.get(), "from_dicts", list.get());
    });
}

// The docstring head ending in "--" is the signature CPython exposes as __text_signature__;
// METH_FASTCALL | METH_KEYWORDS supplies the args array, count and keyword-name tuple that
// bind_args reads.
PyMethodDef kToDataframe = {
    "to_dataframe", py::as_cfunction(to_dataframe),
    METH_FASTCALL | METH_KEYWORDS,
    "to_dataframe(ticks)\n--\n\n"
    "Convert a list of tick dicts to a pandas DataFrame.\n"
    "\n"
    "Requires pandas to be installed (``pip install pandas``).\n"
    "\n"
    "Example::\n"
    "\n"
    "    ticks = client.stock_history_eod(\"AAPL\", \"20240101\", \"20240301\")\n"
    "    df = quorvane.to_dataframe(ticks)"};

PyMethodDef kToPolars = {
    "to_polars", py::as_cfunction(to_polars),
    METH_FASTCALL | METH_KEYWORDS,
    "to_polars(ticks)\n--\n\n"
    "Convert a list of tick dicts to a polars DataFrame.\n"
    "\n"
    "Requires polars: `pip install quorvane[polars]`\n"
    "\n"
    "Example:\n"
    "\n"
    "    ticks = client.stock_history_eod(\"AAPL\", \"20240101\", \"20240301\")\n"
    "    df = quorvane.to_polars(ticks)"};

}  // namespace

py::Ref import_pandas() { return import_or("pandas", kPandasMissing); }

PyObject* dicts_to_dataframe(py::Ref list) {
    py::Ref pandas = import_or("pandas", kPandasMissing);
    if (!pandas) return nullptr;
    return call_attr(pandas.get(), "DataFrame", list.get());
}

template <class R>
PyObject* ticks_to_dataframe(std::span<const R> records) {
    py::Ref pandas = import_or("pandas", kPandasMissing);
    if (!pandas) return nullptr;
    // An empty result keeps the shape pandas gives an empty list of dicts (no columns).
    py::Ref data = py::Ref::steal(records.empty() ? PyList_New(0) : ticks_to_columns(records));
    // Null from either constructor ends the call before pandas is called.
    if (!data) return nullptr;
    return call_attr(pandas.get(), "DataFrame", data.get());
}

// As in frame_reply.cpp, defining `table` emits ticks_to_dataframe for every listed record type,
// which frame_from_reply and other users of the header declaration rely on.
template <class... Rs>
struct Instantiations {
    static inline const auto table = std::make_tuple(&ticks_to_dataframe<Rs>...);
};
template struct Instantiations<vxbe::TradeTick, vxbe::QuoteTick, vxbe::OhlcTick, vxbe::EodTick,
                               vxbe::GreeksTick, vxbe::IvTick, vxbe::PriceTick,
                               vxbe::MarketValueTick, vxbe::InterestRateTick,
                               vxbe::OpenInterestTick, vxbe::TradeQuoteTick,
                               vxbe::OptionContract, vxbe::CalendarDay>;

PyObject* make_to_dataframe(PyObject* module) { return py::module_function(&kToDataframe, module); }
PyObject* make_to_polars(PyObject* module) { return py::module_function(&kToPolars, module); }

}  // namespace quorvane::python
