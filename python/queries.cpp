// The query methods of quorvane.Quorvane, generated from the library's query table: one generic
// body binds the arguments, releases the GIL around the query and builds the result after.
#include "client.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query_stream.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/fatal.hpp"
#include "py/function.hpp"
#include "quorvane/direct/queries.hpp"
#include "quorvane/runtime.hpp"

namespace quorvane::python {
namespace {

using direct::ArgKind;
using direct::ArgValue;
using direct::Query;

// DataFrame variants of list queries: same query, the result as a pandas DataFrame.
struct FrameVariant {
    // Must name a query in direct::queries(); build_methods throws FatalError when find_query
    // cannot find it.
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

// One Python method, with the query it runs and whether the result is built as a DataFrame. The
// PyMethodDef table points at `name` and `doc` through c_str(), so these strings must outlive that
// table.
struct Method {
    const Query* query;
    bool dataframe;
    std::string name;
    std::string doc;        // text signature, "--", blank line, docstring
    std::string full_name;  // "Quorvane.<name>", as argument errors name the method
};

std::vector<Method> build_methods() {
    // Builds the text-signature form that CPython reads before the docstring: a query `foo` with
    // arguments `a` and `b` gives "foo($self, a, b)", then "\n--\n\n", then the docstring.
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

// Built on first use and never modified afterwards, so the strings that the PyMethodDef table
// points into stay valid.
const std::vector<Method>& methods() {
    static const std::vector<Method> m = build_methods();
    return m;
}

PyObject* call_query(PyObject* self, const Method& m, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    const Query& q = *m.query;
    // Room for 16 parameters. A query with more is a FatalError, so no write ever goes past these
    // arrays.
    std::array<const char*, 16> names{};
    std::array<PyObject*, 16> bound{};
    if (q.args.size() > names.size()) throw FatalError("query has too many arguments");
    for (size_t i = 0; i < q.args.size(); ++i) names[i] = q.args[i].name.data();
    const std::span<const char* const> params(names.data(), q.args.size());
    if (!py::bind_args(m.full_name.c_str(), params, params.size(), args, nargs, kwnames,
                       bound.data()))
        return nullptr;

    // Copied once, with the GIL held; the query only sees these copies.
    std::vector<ArgValue> values(q.args.size());
    // A TextList argument becomes a vector of strings and any other kind becomes one string. The
    // first conversion that fails returns nullptr and stops the call.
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

    // Holding the client through a shared_ptr keeps it alive while the GIL is released.
    std::shared_ptr<unified::Quorvane> client = client_ptr(self);
    // runtime::ensure runs without the GIL, and a false return ends the call with nullptr.
    if (!without_gil([] { runtime::ensure(); })) return nullptr;
    return query_to_python(client->historical(), q, values, m.dataframe);
}

// One instantiation per index, because CPython calls a bare function pointer. The method's
// position is therefore carried in the template argument.
template <size_t I>
PyObject* method_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&] { return call_query(self, methods()[I], args, nargs, kwnames); });
}

template <size_t I>
PyObject* method_noargs(PyObject* self, PyObject*) {
    return py::guarded([&] { return call_query(self, methods()[I], nullptr, 0, nullptr); });
}

// Room for every query method and DataFrame variant.
constexpr size_t kMaxMethods = 96;

// Both tables are fixed at compile time with kMaxMethods entries, and only the first
// methods().size() of them are used.
template <size_t... I>
constexpr auto make_fast(std::index_sequence<I...>) {
    return std::array<py::FastFunction, sizeof...(I)>{&method_fast<I>...};
}
template <size_t... I>
constexpr auto make_noargs(std::index_sequence<I...>) {
    return std::array<PyCFunction, sizeof...(I)>{&method_noargs<I>...};
}
constexpr auto kFast = make_fast(std::make_index_sequence<kMaxMethods>{});
constexpr auto kNoArgs = make_noargs(std::make_index_sequence<kMaxMethods>{});

}  // namespace

// Built once. Method i gets kNoArgs[i] with METH_NOARGS when its query takes no arguments, and
// kFast[i] with METH_FASTCALL | METH_KEYWORDS otherwise; both of these call methods()[i].
std::span<const PyMethodDef> query_methods() {
    static const std::vector<PyMethodDef> table = [] {
        const auto& ms = methods();
        // Past kMaxMethods there is no precompiled function to point at, so an overflow is a
        // FatalError.
        if (ms.size() > kMaxMethods) throw FatalError("too many query methods");
        std::vector<PyMethodDef> t;
        for (size_t i = 0; i < ms.size(); ++i) {
            const bool noargs = ms[i].query->args.empty();
            t.push_back({ms[i].name.c_str(), noargs ? kNoArgs[i] : py::as_cfunction(kFast[i]),
                         noargs ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS, ms[i].doc.c_str()});
        }
        return t;
    }();
    return table;
}

}  // namespace quorvane::python
