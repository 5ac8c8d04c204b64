// quorvane_bench: the reference measurements of bench/bench_python.py, in the module itself so
// that they run the very code the module runs. Registered only when QUORVANE_BENCH_HOOKS is set at
// import, as a module of its own in sys.modules (nothing is added to quorvane). It has a
// historical client of its own, connected like Quorvane(Credentials(...), Config.dev()).
//   connect(email, password)
//   receive_trades(symbol, date) -> (messages, bytes): the trade query's call alone; the reply
//       messages are dropped as they arrive (no decoding)
//   fetch_trades(symbol, date) -> records: the query decoded to records, held in C++
//   eod_collected(symbol, start, end) -> list: the end-of-day query as the module made it before
//       replies were decoded while they arrive: the reply collected into one table on the calling
//       thread (GIL released, a request permit held), then decoded to records and built into dicts
//   records_to_dicts(records) -> list: the module's own dict builder over ready records
//   make_quote_events(n) -> events: n quote events as the stream queues them
//   events_to_dicts(events) -> list: the module's own event dict builder over ready events
#include "bench_hooks.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/query_stream.hpp"
#include "client/stream_events.hpp"
#include "convert/convert.hpp"
#include "py/fatal.hpp"
#include "py/ref.hpp"
#include "quorvane/auth/creds.hpp"
#include "quorvane/base/config.hpp"
#include "quorvane/base/lifetime.hpp"
#include "quorvane/base/runtime.hpp"
#include "quorvane/decode/records.hpp"
#include "quorvane/decode/table.hpp"
#include "quorvane/direct/client.hpp"
#include "quorvane/direct/queries.hpp"
#include "quorvane/polling/buffered_event.hpp"
#include "request.pb.h"

namespace {

using namespace quorvane;

// The client of the hooks, never destroyed: the process may exit with it open.
std::unique_ptr<direct::DirectClient>& bench_client() {
    static lifetime::NeverDestroyed<std::unique_ptr<direct::DirectClient>> client;
    return *client;
}

template <class T>
void drop_capsule(PyObject* capsule) {
    std::unique_ptr<T>(static_cast<T*>(PyCapsule_GetPointer(capsule, typeid(T).name())));
}

template <class T>
PyObject* capsule_of(std::unique_ptr<T> value) {
    PyObject* c = PyCapsule_New(value.get(), typeid(T).name(), &drop_capsule<T>);
    if (c) value.release();
    return c;
}

template <class T>
T* from_capsule(PyObject* c) {
    return static_cast<T*>(PyCapsule_GetPointer(c, typeid(T).name()));
}

PyObject* error_out(const Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.to_string().c_str());
    return nullptr;
}

PyObject* connect(PyObject*, PyObject* args) {
    const char *email, *password;
    if (!PyArg_ParseTuple(args, "ss", &email, &password)) return nullptr;
    Result<std::unique_ptr<direct::DirectClient>> made = Error::no_data();
    if (!python::without_gil([&] {
            runtime::ensure();
            made = direct::DirectClient::connect(Credentials(email, password), DirectConfig::dev());
        }))
        return nullptr;
    if (!made) return error_out(made.error());
    bench_client() = std::move(made).value();
    Py_RETURN_NONE;
}

PyObject* receive_trades(PyObject*, PyObject* args) {
    const char *symbol, *date;
    if (!PyArg_ParseTuple(args, "ss", &symbol, &date) || !bench_client()) return nullptr;
    BetaEndpoints::StockHistoryTradeRequest request;
    *request.mutable_query_info() = bench_client()->query_info();
    request.mutable_params()->set_symbol(symbol);
    request.mutable_params()->set_date(date);
    long long messages = 0, bytes = 0;
    Result<void> done;
    if (!python::without_gil([&] {
            done = bench_client()->stub().call(request, [&](std::string_view m) -> Result<void> {
                ++messages;
                bytes += static_cast<long long>(m.size());
                return {};
            });
        }))
        return nullptr;
    if (!done) return error_out(done.error());
    return Py_BuildValue("(LL)", messages, bytes);
}

PyObject* eod_collected(PyObject*, PyObject* args) {
    const char *symbol, *start, *end;
    if (!PyArg_ParseTuple(args, "sss", &symbol, &start, &end) || !bench_client()) return nullptr;
    const direct::Query& query = *direct::find_query("stock_history_eod");
    const std::vector<direct::ArgValue> values = {std::string(symbol), std::string(start),
                                                  std::string(end)};
    std::vector<vxbe::EodTick> ticks;
    std::optional<Error> failed;
    if (!python::without_gil([&] {
            auto permit = bench_client()->request_semaphore().acquire();
            auto table = bench_client()->collect_stream(
                bench_client()->stub(), *direct::build_request(*bench_client(), query, values));
            if (table) ticks = decode::parse_eod_ticks(*table);
            else failed = table.error();
        }))
        return nullptr;
    if (failed) return error_out(*failed);
    return python::ticks_to_dicts(std::span<const vxbe::EodTick>(ticks));
}

using Trades = std::vector<vxbe::TradeTick>;

PyObject* fetch_trades(PyObject*, PyObject* args) {
    const char *symbol, *date;
    if (!PyArg_ParseTuple(args, "ss", &symbol, &date) || !bench_client()) return nullptr;
    const std::vector<direct::ArgValue> values = {std::string(symbol), std::string(date)};
    std::optional<Result<direct::QueryResult>> r;
    if (!python::without_gil([&] {
            r.emplace(direct::run_query(*bench_client(), *direct::find_query("stock_history_trade"),
                                        values));
        }))
        return nullptr;
    if (!*r) return error_out(r->error());
    return capsule_of(std::make_unique<Trades>(std::get<Trades>(std::move(**r))));
}

PyObject* records_to_dicts(PyObject*, PyObject* capsule) {
    Trades* trades = from_capsule<Trades>(capsule);
    if (!trades) return nullptr;
    return python::ticks_to_dicts(std::span<const vxbe::TradeTick>(*trades));
}

using Events = std::vector<polling::BufferedEvent>;

// The quotes of bench_stream: bid 12345 + i % 50, ask 12350 + i % 50, price type 8.
PyObject* make_quote_events(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n < 0 && PyErr_Occurred()) return nullptr;
    auto events = std::make_unique<Events>();
    for (long i = 0; i < n; ++i) {
        polling::BufferedEvent::Quote q;
        q.contract_id = 7;
        q.ms_of_day = static_cast<int32_t>(34200000 + i);
        q.bid_size = 100;
        q.bid_exchange = 3;
        q.bid = (12345 + i % 50) / 100.0;
        q.ask_size = 200;
        q.ask_exchange = 3;
        q.ask = (12350 + i % 50) / 100.0;
        q.date = 20240102;
        events->push_back({q});
    }
    return capsule_of(std::move(events));
}

PyObject* events_to_dicts(PyObject*, PyObject* capsule) {
    Events* events = from_capsule<Events>(capsule);
    if (!events) return nullptr;
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(events->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < events->size(); ++i) {
        PyObject* d = python::buffered_event_to_dict((*events)[i]);
        if (!d) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
    }
    return list.release();
}

PyMethodDef kMethods[] = {
    {"connect", connect, METH_VARARGS, nullptr},
    {"receive_trades", receive_trades, METH_VARARGS, nullptr},
    {"fetch_trades", fetch_trades, METH_VARARGS, nullptr},
    {"eod_collected", eod_collected, METH_VARARGS, nullptr},
    {"records_to_dicts", records_to_dicts, METH_O, nullptr},
    {"make_quote_events", make_quote_events, METH_O, nullptr},
    {"events_to_dicts", events_to_dicts, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "quorvane_bench",
                       nullptr,
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

namespace quorvane::python {

int register_bench_hooks() {
    const char* wanted = std::getenv("QUORVANE_BENCH_HOOKS");
    if (!wanted || !*wanted) return 0;
    py::Ref module = py::Ref::steal(PyModule_Create(&kModule));
    PyObject* modules = PyImport_GetModuleDict();
    if (!module || PyDict_SetItemString(modules, "quorvane_bench", module.get()) < 0) return -1;
    return 0;
}

}  // namespace quorvane::python
