// The streaming methods of quorvane.Quorvane: thin wrappers over the facade's stream control. All
// but next_event keep the GIL (start and stop included: the stream's threads never need it).
#include "client/client.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/stream_events.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/fatal.hpp"
#include "py/function.hpp"
#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/unicode.hpp"

namespace quorvane::python {
namespace {

using unified::Quorvane;
using wqtr::Contract;

// The facade owned by the instance's ClientState; every stream call in this file reaches the
// facade through here.
Quorvane& facade(PyObject* self) { return *state_of(self).facade; }

// Turns a facade result into the Python reply: the request id as an int on success, otherwise
// whatever to_py_err returns for the error.
PyObject* request_id(const Result<int32_t>& id) {
    if (!id) return py::to_py_err(id.error());
    return PyLong_FromLong(id.value());
}

// The contract's text form as a str. With the "replace" error handler, malformed UTF-8 bytes
// become U+FFFD instead of making the decode fail.
PyObject* contract_text(const Contract& contract) {
    const std::string s = contract.to_string();
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// ---- subscriptions of one contract -------------------------------------------------------------

using ContractOp = Result<int32_t> (Quorvane::*)(const Contract&) const;

// One row for each subscribe or unsubscribe method that takes a single contract. The row holds the
// Python name, the facade member to call, whether the contract is an option, and the docstring.
struct ContractMethod {
    const char* name;
    ContractOp op;
    bool option;  // symbol, exp_date, is_call, strike; else a stock symbol alone
    const char* doc;
};

// A row's position in this array is the template argument of contract_method and contract_entry,
// so entries() must use the same indices. The option rows reuse the stock rows' facade members and
// differ only in the flag. The table holds eleven rows.
constexpr std::array kContractMethods = {
    ContractMethod{"subscribe_quotes", &Quorvane::subscribe_quotes, false,
                   "Subscribe to quote data for a stock symbol."},
    ContractMethod{"subscribe_trades", &Quorvane::subscribe_trades, false,
                   "Subscribe to trade data for a stock symbol."},
    ContractMethod{"subscribe_open_interest", &Quorvane::subscribe_open_interest, false,
                   "Subscribe to open interest data for a stock symbol."},
    ContractMethod{"subscribe_option_quotes", &Quorvane::subscribe_quotes, true,
                   "Subscribe to quote data for an option contract."},
    ContractMethod{"subscribe_option_trades", &Quorvane::subscribe_trades, true,
                   "Subscribe to trade data for an option contract."},
    ContractMethod{"subscribe_option_open_interest", &Quorvane::subscribe_open_interest, true,
                   "Subscribe to open interest data for an option contract."},
    ContractMethod{"unsubscribe_quotes", &Quorvane::unsubscribe_quotes, false,
                   "Unsubscribe from quote data for a stock symbol."},
    ContractMethod{"unsubscribe_trades", &Quorvane::unsubscribe_trades, false,
                   "Unsubscribe from trade data for a stock symbol."},
    ContractMethod{"unsubscribe_open_interest", &Quorvane::unsubscribe_open_interest, false,
                   "Unsubscribe from open interest data for a stock symbol."},
    ContractMethod{"unsubscribe_option_quotes", &Quorvane::unsubscribe_quotes, true,
                   "Unsubscribe from quote data for an option contract."},
    ContractMethod{"unsubscribe_option_trades", &Quorvane::unsubscribe_trades, true,
                   "Unsubscribe from trade data for an option contract."},
};

// Parameter names in positional order. Stock methods bind only the first one, so subscribe_quotes
// takes symbol alone while subscribe_option_quotes takes all four.
constexpr std::array<const char*, 4> kOptionParams = {"symbol", "exp_date", "is_call", "strike"};

// The contract named by the arguments, converted in parameter order; false with an exception set.
bool bind_contract(const ContractMethod& m, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Contract& out) {
    // The first one or four names, depending on the row's flag; the same rule builds the text
    // signature in contract_entry, so the two stay in step.
    const std::span<const char* const> params(kOptionParams.data(), m.option ? 4 : 1);
    // Zero-initialised, so the slots a stock call never binds stay nullptr and are never read.
    std::array<PyObject*, 4> a{};
    std::string symbol;
    // Arguments are converted in parameter order, so the first bad argument in that order is the
    // one reported. A failed conversion leaves out untouched.
    if (!py::bind_args(m.name, params, params.size(), args, nargs, kwnames, a.data()) ||
        !py::arg_str(a[0], "symbol", symbol))
        return false;
    if (!m.option) {
        out = Contract::stock(std::move(symbol));
        return true;
    }
    // exp_date and strike are passed to Contract::option exactly as Python gave them, with no
    // scaling here.
    int exp_date = 0, strike = 0;
    bool is_call = false;
    if (!py::arg_i32(a[1], "exp_date", exp_date) || !py::arg_bool(a[2], "is_call", is_call) ||
        !py::arg_i32(a[3], "strike", strike))
        return false;
    out = Contract::option(std::move(symbol), exp_date, is_call, strike);
    return true;
}

template <size_t I>
PyObject* contract_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return py::guarded(kContractMethods[I].name, [&]() -> PyObject* {
        const ContractMethod& m = kContractMethods[I];
        Contract contract;
        if (!bind_contract(m, args, nargs, kwnames, contract)) return nullptr;
        // Calls the row's const member function on the facade through the member pointer, then
        // returns the resulting request id or error.
        return request_id((facade(self).*m.op)(contract));
    });
}

// Expands the index pack into contract_method<0> through contract_method<N-1>, so
// kContractFunctions[I] always belongs to kContractMethods[I].
template <size_t... I>
constexpr auto make_contract_methods(std::index_sequence<I...>) {
    return std::array<py::FastFunction, sizeof...(I)>{&contract_method<I>...};
}
// Sized from the table, so a new row gets its function automatically, but entries() still needs a
// matching contract_entry<I>.
constexpr auto kContractFunctions =
    make_contract_methods(std::make_index_sequence<kContractMethods.size()>{});

// ---- the other methods
// ---------------------------------------------------------------------------

template <bool DeriveBars>
PyObject* start_streaming(PyObject* self, PyObject*) {
    // Both start methods share this body. DeriveBars picks the facade call and the name given to
    // guarded.
    return py::guarded(
        DeriveBars ? "start_streaming" : "start_streaming_no_ohlcvc", [&]() -> PyObject* {
            ClientState& state = state_of(self);
            // The feed pairs a callback with its receiver: the callback goes to the facade, and
            // the receiver goes into the instance's event slot for next_event to read.
            polling::EventFeed feed = polling::make_event_feed();
            // Connects and logs in with the GIL held; events that arrive meanwhile wait in the
            // queue.
            Result<void> started =
                DeriveBars ? state.facade->start_streaming(std::move(feed.callback))
                           : state.facade->start_streaming_no_ohlcvc(std::move(feed.callback));
            if (!started) return py::to_py_err(started.error());  // the slot keeps what it held
            // The slot is replaced only after a successful start. Any queue left from an earlier
            // stream is released, along with its unread events.
            install_events(state, std::move(feed.receiver));
            Py_RETURN_NONE;
        });
}

// Reports the facade's streaming flag as a Python bool.
PyObject* is_streaming(PyObject* self, PyObject*) {
    return py::guarded("is_streaming",
                       [&] { return PyBool_FromLong(facade(self).is_streaming()); });
}

// sec_type is matched without regard to case: "option", "Option" and "OPTION" all upper-case to
// OPTION and select SecType::Option.
PyObject* subscribe_full_trades(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return py::guarded("subscribe_full_trades", [&]() -> PyObject* {
        PyObject* arg = nullptr;
        std::string text;
        if (!py::bind_one("subscribe_full_trades", "sec_type", args, nargs, kwnames, arg) ||
            !py::arg_str(arg, "sec_type", text))
            return nullptr;
        const std::string upper = unicode::to_upper(text);
        static constexpr std::array<std::pair<std::string_view, vxbe::SecType>, 3> kTypes = {{
            {"STOCK", vxbe::SecType::Stock},
            {"OPTION", vxbe::SecType::Option},
            {"INDEX", vxbe::SecType::Index},
        }};
        // A linear scan of three names. A match returns right away, so falling out of the loop
        // means the name was unknown.
        for (const auto& [name, type] : kTypes)
            if (upper == name) return request_id(facade(self).subscribe_full_trades(type));
        // The message quotes the upper-cased text rather than what the caller passed, so "bond" is
        // reported as BOND.
        const std::string message = "unknown sec_type: " + unicode::debug_quoted(upper) +
                                    " (expected STOCK, OPTION, or INDEX)";
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return nullptr;
    });
}

// Returns a dict from each int id to its contract text, built from one snapshot taken from the
// facade.
PyObject* contract_map(PyObject* self, PyObject*) {
    return py::guarded("contract_map", [&]() -> PyObject* {
        auto map = facade(self).contract_map();
        if (!map) return py::to_py_err(map.error());
        py::Ref dict = py::Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [id, contract] : *map) {
            py::Ref key = py::Ref::steal(PyLong_FromLong(id));
            py::Ref value = py::Ref::steal(contract_text(contract));
            // On any failure the Ref members release the key, the value and the partial dict. The
            // exception already set is left for the caller.
            if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
                return nullptr;
        }
        return dict.release();
    });
}

// Three outcomes: the facade's error is raised, None is returned when the lookup holds no
// contract, or the contract text is returned when it does.
PyObject* contract_lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return py::guarded("contract_lookup", [&]() -> PyObject* {
        PyObject* arg = nullptr;
        int id = 0;
        if (!py::bind_one("contract_lookup", "id", args, nargs, kwnames, arg) ||
            !py::arg_i32(arg, "id", id))
            return nullptr;
        auto found = facade(self).contract_lookup(id);
        if (!found) return py::to_py_err(found.error());
        if (!*found) Py_RETURN_NONE;
        return contract_text(**found);
    });
}

// Returns a list of {"kind": name, "contract": text} dicts, one per subscription, in the order the
// facade returns them.
PyObject* active_subscriptions(PyObject* self, PyObject*) {
    return py::guarded("active_subscriptions", [&]() -> PyObject* {
        auto subs = facade(self).active_subscriptions();
        if (!subs) return py::to_py_err(subs.error());
        py::Ref list = py::Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& [kind, contract] : *subs) {
            const std::string_view kind_name = wqtr::name(kind);
            py::Ref entry = py::Ref::steal(PyDict_New());
            py::Ref kind_text = py::Ref::steal(PyUnicode_FromStringAndSize(
                kind_name.data(), static_cast<Py_ssize_t>(kind_name.size())));
            py::Ref text = py::Ref::steal(contract_text(contract));
            if (!entry || !kind_text || !text ||
                PyDict_SetItemString(entry.get(), "kind", kind_text.get()) < 0 ||
                PyDict_SetItemString(entry.get(), "contract", text.get()) < 0 ||
                PyList_Append(list.get(), entry.get()) < 0)
                return nullptr;
        }
        return list.release();
    });
}

// The slot is cleared only after the stop succeeds, so a failed stop keeps the queue readable.
// Because the threads have ended first, no later event can land in the queue being discarded.
PyObject* stop_streaming(PyObject* self, PyObject*) {
    return py::guarded("stop_streaming", [&]() -> PyObject* {
        ClientState& state = state_of(self);
        // Returns once the stream's threads have ended.
        if (Result<void> stopped = state.facade->stop_streaming(); !stopped)
            return py::to_py_err(stopped.error());
        clear_events(state);
        Py_RETURN_NONE;
    });
}

// Stops the stream but keeps the queue: events already queued stay readable.
PyObject* shutdown(PyObject* self, PyObject*) {
    // Unlike stop_streaming, this never calls clear_events, so next_event can still drain events
    // that were queued before the stop.
    return py::guarded("shutdown", [&]() -> PyObject* {
        if (Result<void> stopped = state_of(self).facade->stop_streaming(); !stopped)
            return py::to_py_err(stopped.error());
        Py_RETURN_NONE;
    });
}

// ---- the table
// -----------------------------------------------------------------------------------

struct Entry {
    const char* name;
    // Used only to build the text signature in streaming_methods. Argument binding keeps its own
    // list of names.
    std::vector<const char*> params;
    const char* doc;
    PyCFunction function;
    int flags;
};

// A METH_NOARGS entry has no parameters, so its signature is just name($self).
Entry noargs(const char* name, PyCFunction f, const char* doc) {
    return {name, {}, doc, f, METH_NOARGS};
}
// The fast function is stored as a PyCFunction. The flags must be METH_FASTCALL | METH_KEYWORDS so
// CPython calls it with the fast-call arguments.
Entry fast(const char* name, std::vector<const char*> params, py::FastFunction f, const char* doc) {
    return {name, std::move(params), doc, py::as_cfunction(f), METH_FASTCALL | METH_KEYWORDS};
}
// Builds the signature from the same one-or-four rule as bind_contract, so the signature lists
// exactly the names that the binding accepts.
template <size_t I>
Entry contract_entry() {
    const ContractMethod& m = kContractMethods[I];
    std::vector<const char*> params(kOptionParams.begin(),
                                    kOptionParams.begin() + (m.option ? 4 : 1));
    return fast(m.name, std::move(params), kContractFunctions[I], m.doc);
}

constexpr const char* kNextEventDoc =
    "Poll for the next WQTR event.\n"
    "\n"
    "Args:\n"
    "    timeout_ms: Maximum time to wait in milliseconds.\n"
    "\n"
    "Returns:\n"
    "    A dict with ``kind`` key indicating event type, or ``None`` if timeout.\n"
    "    Raises ``RuntimeError`` if streaming has not been started.";

// The order here is the order of the PyMethodDef array. Each contract_entry index must match its
// row in kContractMethods, as the trailing names show.
std::vector<Entry> entries() {
    return {
        noargs("start_streaming", start_streaming<true>,
               "Start WQTR streaming. Events are buffered; poll with ``next_event()``."),
        noargs("start_streaming_no_ohlcvc", start_streaming<false>,
               "Start WQTR streaming with OHLCVC derivation disabled."),
        noargs("is_streaming", is_streaming, "Whether the streaming connection is active."),
        contract_entry<0>(),  // subscribe_quotes
        contract_entry<1>(),  // subscribe_trades
        contract_entry<2>(),  // subscribe_open_interest
        contract_entry<3>(),  // subscribe_option_quotes
        contract_entry<4>(),  // subscribe_option_trades
        contract_entry<5>(),  // subscribe_option_open_interest
        fast("subscribe_full_trades", {"sec_type"}, subscribe_full_trades,
             "Subscribe to all trades for a security type (full trade stream)."),
        contract_entry<6>(),   // unsubscribe_quotes
        contract_entry<7>(),   // unsubscribe_trades
        contract_entry<8>(),   // unsubscribe_open_interest
        contract_entry<9>(),   // unsubscribe_option_quotes
        contract_entry<10>(),  // unsubscribe_option_trades
        noargs("contract_map", contract_map,
               "Get the current contract map (server-assigned IDs -> contract strings)."),
        fast("contract_lookup", {"id"}, contract_lookup,
             "Look up a single contract by its server-assigned ID."),
        noargs("active_subscriptions", active_subscriptions,
               "Get a snapshot of currently active subscriptions."),
        fast("next_event", {"timeout_ms"}, next_event, kNextEventDoc),
        noargs("stop_streaming", stop_streaming, "Stop streaming (historical remains active)."),
        noargs("shutdown", shutdown, "Shut down everything (streaming + drop historical)."),
    };
}

}  // namespace

// Three statics are built once, on the first call, and never destroyed. The defs point at names
// held in es and at strings held in docs, so all three must live until the process exits. The
// statics initialise in statement order, so es exists before docs, and docs before defs.
std::span<const PyMethodDef> streaming_methods() {
    static const lifetime::NeverDestroyed<std::vector<Entry>> es(entries());
    // Each doc: text signature, "--", blank line, doc.
    static const lifetime::NeverDestroyed<std::vector<std::string>> docs([] {
        std::vector<std::string> out;
        for (const Entry& e : *es) {
            std::string doc = std::string(e.name) + "($self";
            for (const char* p : e.params) doc += std::string(", ") + p;
            out.push_back(doc + ")\n--\n\n" + e.doc);
        }
        return out;
    }());
    static const lifetime::NeverDestroyed<std::vector<PyMethodDef>> defs([] {
        std::vector<PyMethodDef> out;
        for (size_t i = 0; i < es->size(); ++i)
            out.push_back({(*es)[i].name, (*es)[i].function, (*es)[i].flags, (*docs)[i].c_str()});
        return out;
    }());
    return *defs;
}

}  // namespace quorvane::python
