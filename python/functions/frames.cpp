// to_dataframe and to_polars: lists of tick dicts to DataFrames, without a client.
#include <array>
#include <utility>

#include "convert/dataframes.hpp"
#include "exports/exports.hpp"
#include "py/args.hpp"
#include "py/fatal.hpp"
#include "py/function.hpp"

namespace quorvane::python {
namespace {

// `ticks` as a new list of its items: any sequence but str.
py::Ref ticks_argument(PyObject* ticks) {
    // Rejected first because a str is a sequence and would otherwise be split into characters; the
    // text matches the one arg_str_list gives.
    if (PyUnicode_Check(ticks)) {
        PyErr_SetString(PyExc_TypeError, "argument 'ticks': Can't extract `str` to `Vec`");
        return {};
    }
    if (!PySequence_Check(ticks)) {
        py::not_instance(ticks, "ticks", "Sequence");
        return {};
    }
    // Copying iterates the sequence and can run its own Python code; only a TypeError from it is
    // given the argument prefix.
    py::Ref list = py::Ref::steal(py::call_python([ticks] { return PySequence_List(ticks); }));
    if (!list) py::prefix_pending_error("ticks");
    return list;
}

bool bind_ticks(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                py::Ref& out) {
    static constexpr std::array<const char*, 1> kParams = {"ticks"};
    PyObject* ticks = nullptr;
    // The single parameter is required, so a call with no arguments raises "to_dataframe() missing
    // 1 required positional argument: 'ticks'".
    if (!py::bind_args(fname, kParams, 1, args, nargs, kwnames, &ticks)) return false;
    out = ticks_argument(ticks);
    return static_cast<bool>(out);
}

PyObject* to_dataframe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded("to_dataframe", [&]() -> PyObject* {
        py::Ref list;
        if (!bind_ticks("to_dataframe", args, nargs, kwnames, list)) return nullptr;
        // The list is moved in, so dicts_to_dataframe holds the only reference this function had
        // and releases it when it returns.
        return dicts_to_dataframe(std::move(list));
    });
}

PyObject* to_polars(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded("to_polars", [&]() -> PyObject* {
        py::Ref list;
        if (!bind_ticks("to_polars", args, nargs, kwnames, list)) return nullptr;
        // The conversion itself is left to dicts_to_polars, which also takes the list by move.
        return dicts_to_polars(std::move(list));
    });
}

// The "to_dataframe(ticks)" head before "--" is the signature CPython reads into
// __text_signature__; the flags give the vectorcall layout bind_args expects.
PyMethodDef kToDataframe = {
    "to_dataframe", py::as_cfunction(to_dataframe), METH_FASTCALL | METH_KEYWORDS,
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
    "to_polars", py::as_cfunction(to_polars), METH_FASTCALL | METH_KEYWORDS,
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

PyObject* make_to_dataframe(PyObject* module) { return py::module_function(&kToDataframe, module); }
PyObject* make_to_polars(PyObject* module) { return py::module_function(&kToPolars, module); }

}  // namespace quorvane::python
