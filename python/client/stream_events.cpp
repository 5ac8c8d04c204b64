#include "client/stream_events.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/fatal.hpp"

namespace quorvane::python {
namespace {

using polling::BufferedEvent;

// One int or float field of a market-data event.
template <class R>
struct Field {
    const char* key;
    int32_t R::*i32 = nullptr;
    double R::*f64 = nullptr;
};
template <class R>
constexpr Field<R> i(const char* key, int32_t R::*m) {
    return {key, m, nullptr};
}
template <class R>
constexpr Field<R> f(const char* key, double R::*m) {
    return {key, nullptr, m};
}

template <class R>
struct Layout;

template <>
struct Layout<BufferedEvent::Quote> {
    using R = BufferedEvent::Quote;
    static constexpr const char* kind = "quote";
    static constexpr std::array fields = {
        i("contract_id", &R::contract_id),
        i("ms_of_day", &R::ms_of_day),
        i("bid_size", &R::bid_size),
        i("bid_exchange", &R::bid_exchange),
        f("bid", &R::bid),
        i("bid_condition", &R::bid_condition),
        i("ask_size", &R::ask_size),
        i("ask_exchange", &R::ask_exchange),
        f("ask", &R::ask),
        i("ask_condition", &R::ask_condition),
        i("date", &R::date),
    };
};

template <>
struct Layout<BufferedEvent::Trade> {
    using R = BufferedEvent::Trade;
    static constexpr const char* kind = "trade";
    static constexpr std::array fields = {
        i("contract_id", &R::contract_id),
        i("ms_of_day", &R::ms_of_day),
        i("sequence", &R::sequence),
        i("condition", &R::condition),
        i("size", &R::size),
        i("exchange", &R::exchange),
        f("price", &R::price),
        i("price_raw", &R::price_raw),
        i("price_type", &R::price_type),
        i("condition_flags", &R::condition_flags),
        i("price_flags", &R::price_flags),
        i("volume_type", &R::volume_type),
        i("records_back", &R::records_back),
        i("date", &R::date),
    };
};

template <>
struct Layout<BufferedEvent::OpenInterest> {
    using R = BufferedEvent::OpenInterest;
    static constexpr const char* kind = "open_interest";
    static constexpr std::array fields = {
        i("contract_id", &R::contract_id),
        i("ms_of_day", &R::ms_of_day),
        i("open_interest", &R::open_interest),
        i("date", &R::date),
    };
};

template <>
struct Layout<BufferedEvent::Ohlcvc> {
    using R = BufferedEvent::Ohlcvc;
    static constexpr const char* kind = "ohlcvc";
    static constexpr std::array fields = {
        i("contract_id", &R::contract_id),
        i("ms_of_day", &R::ms_of_day),
        f("open", &R::open),
        f("high", &R::high),
        f("low", &R::low),
        f("close", &R::close),
        i("volume", &R::volume),
        i("count", &R::count),
        i("date", &R::date),
    };
};

// Interned strings made on first use and kept for the life of the process.
template <size_t N>
class Interned {
public:
    explicit constexpr Interned(std::array<const char*, N> texts) : texts_(texts) {}
    // False with an exception set when a string cannot be made (the next call tries again).
    bool ready() {
        for (size_t k = 0; k < N; ++k)
            if (!objects_[k] && !(objects_[k] = PyUnicode_InternFromString(texts_[k])))
                return false;
        return true;
    }
    PyObject* operator[](size_t k) const { return objects_[k]; }

private:
    std::array<const char*, N> texts_;
    std::array<PyObject*, N> objects_{};
};

// Sets dict[key] = value, taking `value` over; false with an exception set.
bool set_item(PyObject* dict, PyObject* key, PyObject* value) {
    py::Ref owned = py::Ref::steal(value);
    return owned && PyDict_SetItem(dict, key, owned.get()) == 0;
}

PyObject* text(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// The dict every event of a kind starts as: "kind" and then its fields, all in order (values
// None). Made once with the GIL held and kept for the process; copying it clones the key table
// in one allocation, where filling an empty dict outgrows and rebuilds its table.
template <class R>
struct EventTemplate {
    std::array<PyObject*, Layout<R>::fields.size()> keys{};  // kept alive by `dict`
    PyObject* dict = nullptr;
};

// nullptr with an exception set when the template cannot be made (the next call tries again).
template <class R>
const EventTemplate<R>* event_template() {
    using L = Layout<R>;
    static EventTemplate<R> made;
    if (made.dict) return &made;
    py::Ref dict = py::Ref::steal(PyDict_New());
    py::Ref kind_key = py::Ref::steal(PyUnicode_InternFromString("kind"));
    py::Ref kind = py::Ref::steal(PyUnicode_InternFromString(L::kind));
    if (!dict || !kind_key || !kind || PyDict_SetItem(dict.get(), kind_key.get(), kind.get()) < 0)
        return nullptr;
    EventTemplate<R> t;
    for (size_t k = 0; k < L::fields.size(); ++k) {
        py::Ref key = py::Ref::steal(PyUnicode_InternFromString(L::fields[k].key));
        if (!key || PyDict_SetItem(dict.get(), key.get(), Py_None) < 0) return nullptr;
        t.keys[k] = key.get();
    }
    t.dict = dict.release();
    made = t;
    return &made;
}

template <class R>
PyObject* data_dict(const R& event) {
    const EventTemplate<R>* t = event_template<R>();
    if (!t) return nullptr;
    py::Ref dict = py::Ref::steal(PyDict_Copy(t->dict));
    if (!dict) return nullptr;
    for (size_t k = 0; k < t->keys.size(); ++k) {
        const Field<R>& field = Layout<R>::fields[k];
        PyObject* value =
            field.i32 ? PyLong_FromLong(event.*field.i32) : PyFloat_FromDouble(event.*field.f64);
        if (!set_item(dict.get(), t->keys[k], value)) return nullptr;
    }
    return dict.release();
}

PyObject* raw_dict(const BufferedEvent::RawData& raw) {
    static Interned<4> strings({"kind", "raw_data", "code", "payload"});
    if (!strings.ready()) return nullptr;
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), strings[0], strings[1]) < 0) return nullptr;
    const auto* bytes = reinterpret_cast<const char*>(raw.payload.data());
    if (!set_item(dict.get(), strings[2], PyLong_FromLong(raw.code)) ||
        !set_item(dict.get(), strings[3],
                  PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(raw.payload.size()))))
        return nullptr;
    return dict.release();
}

PyObject* control_dict(const BufferedEvent::Control& control) {
    static Interned<3> keys({"kind", "detail", "id"});
    if (!keys.ready()) return nullptr;
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // Each value is made only once the previous one is stored: set_item takes it over even on
    // failure, so nothing is left behind when one of them cannot be made.
    if (!set_item(dict.get(), keys[0], text(control.kind)) ||
        !set_item(dict.get(), keys[1],
                  control.detail ? text(*control.detail) : Py_NewRef(Py_None)) ||
        !set_item(dict.get(), keys[2],
                  control.id ? PyLong_FromLong(*control.id) : Py_NewRef(Py_None)))
        return nullptr;
    return dict.release();
}

PyObject* to_dict(const BufferedEvent::RawData& e) { return raw_dict(e); }
PyObject* to_dict(const BufferedEvent::Control& e) { return control_dict(e); }
template <class R>
PyObject* to_dict(const R& e) {
    return data_dict(e);
}

// Waits longer than this have no deadline (the receiver's limit on timed waits).
constexpr uint64_t kLongestTimedWaitMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(polling::EventReceiver::kLongestTimedWait)
        .count();

}  // namespace

PyObject* buffered_event_to_dict(const BufferedEvent& event) {
    return std::visit([](const auto& e) { return to_dict(e); }, event.value);
}

void install_events(ClientState& state, std::unique_ptr<polling::EventReceiver> receiver) {
    auto fresh = std::make_shared<PolledQueue>(std::move(receiver));
    std::shared_ptr<PolledQueue> previous;  // released after the slot's lock
    std::lock_guard lock(state.events_mutex);
    previous = std::exchange(state.events, std::move(fresh));
}

void clear_events(ClientState& state) {
    std::shared_ptr<PolledQueue> previous;
    std::lock_guard lock(state.events_mutex);
    previous = std::exchange(state.events, nullptr);
}

PyObject* next_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded("next_event", [&]() -> PyObject* {
        PyObject* arg = nullptr;
        uint64_t timeout_ms = 0;
        if (!py::bind_one("next_event", "timeout_ms", args, nargs, kwnames, arg) ||
            !py::arg_u64(arg, "timeout_ms", timeout_ms))
            return nullptr;

        ClientState& state = state_of(self);
        // In a process forked from the one that made the client, its queue may be locked by a
        // thread that is not here.
        if (Result<void> here = state.facade->check_process(); !here)
            return py::to_py_err(here.error());
        // The slot changes only with the GIL held, and no Python code runs until the event is out
        // of the queue: the fast path reads it without a copy.
        PolledQueue* current = state.events.get();
        if (!current) {
            PyErr_SetString(PyExc_RuntimeError,
                            "streaming not started -- call start_streaming() first");
            return nullptr;
        }
        // An event already waiting is taken without giving up the GIL. The poll lock is only
        // tried: another poller may hold it through a long wait, and this thread holds the GIL.
        if (std::unique_lock poll(current->poll_mutex, std::try_to_lock); poll.owns_lock())
            if (std::optional<BufferedEvent> waiting = current->try_take()) {
                poll.unlock();
                return buffered_event_to_dict(*waiting);
            }
        std::shared_ptr<PolledQueue> queue;  // kept while the GIL is released
        {
            std::lock_guard lock(state.events_mutex);
            queue = state.events;
        }
        const std::chrono::nanoseconds timeout = timeout_ms > kLongestTimedWaitMs
                                                     ? std::chrono::nanoseconds::max()
                                                     : std::chrono::milliseconds(timeout_ms);
        std::optional<polling::Received<BufferedEvent>> got;
        {
            py::GilRelease released;
            {
                std::lock_guard poll(queue->poll_mutex);
                if (std::optional<BufferedEvent> waiting = queue->try_take())
                    got.emplace(polling::Received<BufferedEvent>{polling::RecvStatus::Item,
                                                                 std::move(waiting)});
                else got.emplace(queue->receiver->recv_for(timeout));
            }
            queue.reset();  // may be the last owner: the queue goes without the GIL
        }
        if (got->status != polling::RecvStatus::Item) Py_RETURN_NONE;
        return buffered_event_to_dict(*got->item);
    });
}

}  // namespace quorvane::python
