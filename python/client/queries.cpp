// The query methods of quorvane.Quorvane, generated from the library's query table: one generic
// body binds the arguments, releases the GIL around the query and builds the result after.
#include "client/client.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/query_stream.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/fatal.hpp"
#include "py/function.hpp"
#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/runtime.hpp"
#include "quorvane/direct/queries.hpp"

namespace quorvane::python {
namespace {

using direct::ArgKind;
using direct::ArgValue;
using direct::Query;

// DataFrame variants of list queries: same query, the result as a pandas DataFrame.
struct FrameVariant {
    std::string_view query;
    const char* name;
    const char* doc;
};
constexpr std::array kFrameVariants = {
    FrameVariant{"stock_history_eod", "stock_history_eod_df",
                 "Fetch stock EOD history and return a pandas DataFrame."},
    FrameVariant{"stock_history_ohlc", "stock_history_ohlc_df",
                 "Fetch stock OHLC history and return a pandas DataFrame."},
    FrameVariant{"stock_history_trade", "stock_history_trade_df",
                 "Fetch stock trade history and return a pandas DataFrame."},
    FrameVariant{"stock_history_quote", "stock_history_quote_df",
                 "Fetch stock quote history and return a pandas DataFrame."},
};

struct Method {
    const Query* query;
    bool dataframe;
    std::string name;
    std::string doc;        // text signature, "--", blank line, docstring
    std::string full_name;  // "Quorvane.<name>", as argument errors name the method
};

std::vector<Method> build_methods() {
    auto doc_for = [](const char* name, const Query& q, std::string_view docstring) {
        std::string d = std::string(name) + "($self";
        for (const auto& a : q.args) d += ", " + std::string(a.name);
        return d + ")\n--\n\n" + std::string(docstring);
    };
    std::vector<Method> out;
    for (const Query& q : direct::queries()) {
        const std::string name(q.name);
        out.push_back({&q, false, name, doc_for(name.c_str(), q, q.doc), "Quorvane." + name});
    }
    for (const FrameVariant& v : kFrameVariants) {
        const Query* q = direct::find_query(v.query);
        if (!q) throw FatalError("DataFrame variant of an unknown query");
        out.push_back(
            {q, true, v.name, doc_for(v.name, *q, v.doc), "Quorvane." + std::string(v.name)});
    }
    return out;
}

const std::vector<Method>& methods() {
    static const lifetime::NeverDestroyed<std::vector<Method>> m(build_methods());
    return *m;
}

PyObject* call_query(PyObject* self, const Method& m, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    const Query& q = *m.query;
    std::array<const char*, 16> names{};
    std::array<PyObject*, 16> bound{};
    if (q.args.size() > names.size()) throw FatalError("query has too many arguments");
    for (size_t i = 0; i < q.args.size(); ++i) names[i] = q.args[i].name.data();
    const std::span<const char* const> params(names.data(), q.args.size());
    if (!py::bind_args(m.full_name.c_str(), params, params.size(), args, nargs, kwnames,
                       bound.data()))
        return nullptr;
    // Only a call through the class can bring another receiver.
    if (!PyObject_TypeCheck(self, &quorvane_type())) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Quorvane'",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }

    // Copied once, with the GIL held; the query only sees these copies.
    std::vector<ArgValue> values(q.args.size());
    for (size_t i = 0; i < q.args.size(); ++i) {
        if (q.args[i].kind == ArgKind::TextList) {
            std::vector<std::string> list;
            if (!py::arg_str_list(bound[i], names[i], list)) return nullptr;
            values[i] = std::move(list);
        } else {
            std::string text;
            if (!py::arg_str(bound[i], names[i], text)) return nullptr;
            values[i] = std::move(text);
        }
    }

    std::shared_ptr<unified::Quorvane> client = client_ptr(self);
    if (!without_gil([] { runtime::ensure(); })) return nullptr;
    return query_to_python(client->historical(), q, values, m.dataframe);
}

// A method's body, called with the receiver as first argument whether called through an instance
// or through the class: it checks the receiver itself, after binding the other arguments. A
// method without parameters keeps the interpreter's texts for arguments it does not take.
PyObject* call_method(const Method& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* name = m.full_name.c_str();
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %s() needs an argument", name);
        return nullptr;
    }
    if (m.query->args.empty()) {
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", name);
            return nullptr;
        }
        if (nargs > 1) {
            PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", name, nargs - 1);
            return nullptr;
        }
    }
    return call_query(args[0], m, args + 1, nargs - 1, kwnames);
}

template <size_t I>
PyObject* method_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Method& m = methods()[I];
    return py::guarded(m.full_name.c_str(), [&] { return call_method(m, args, nargs, kwnames); });
}

// Room for every query method and DataFrame variant.
constexpr size_t kMaxMethods = 96;

template <size_t... I>
constexpr auto make_entries(std::index_sequence<I...>) {
    return std::array<py::FastFunction, sizeof...(I)>{&method_entry<I>...};
}
constexpr auto kEntries = make_entries(std::make_index_sequence<kMaxMethods>{});

// Their definitions, kept for the process: the functions behind the class attributes.
std::vector<PyMethodDef>& method_defs() {
    static lifetime::NeverDestroyed<std::vector<PyMethodDef>> table([] {
        const auto& ms = methods();
        if (ms.size() > kMaxMethods) throw FatalError("too many query methods");
        std::vector<PyMethodDef> t;
        for (size_t i = 0; i < ms.size(); ++i)
            t.push_back({ms[i].name.c_str(), py::as_cfunction(kEntries[i]),
                         METH_FASTCALL | METH_KEYWORDS, ms[i].doc.c_str()});
        return t;
    }());
    return *table;
}

}  // namespace

std::span<const PyMethodDef> query_methods() { return method_defs(); }

int install_query_methods(PyTypeObject& type, PyObject* module_name) {
    // An instance method wrapper binds the receiver on instance access like a method descriptor,
    // but leaves a call through the class to the function, which then gives its own receiver
    // error where the descriptor would give the interpreter's.
    for (PyMethodDef& def : method_defs()) {
        py::Ref function = py::Ref::steal(PyCFunction_NewEx(&def, nullptr, module_name));
        if (!function) return -1;
        py::Ref method = py::Ref::steal(PyInstanceMethod_New(function.get()));
        if (!method || PyDict_SetItemString(type.tp_dict, def.ml_name, method.get()) < 0) return -1;
    }
    PyType_Modified(&type);
    return 0;
}

}  // namespace quorvane::python
