/*
 * Converts vxbe records, such as ticks, option contracts, calendar days and greeks results, into
 * Python objects. The forms are one dict per record, a list of such dicts, dicts appended to a
 * caller's list, or a dict of numpy columns. Each record type has a Layout: an ordered list of Col
 * entries giving each key, the member it reads and how that member is converted. A per-type Shape
 * is built lazily with the GIL held; it interns the keys and holds a template dict that each row's
 * dict starts as a copy of. The dict builders turn any failure into a fatal out-of-memory error,
 * while the column builder passes its exceptions through.
 */
#include "convert.hpp"

#include <array>
#include <cstring>
#include <string>
#include <tuple>

#include "py/fatal.hpp"
#include "vxbe/greeks.hpp"
#include "vxbe/price.hpp"

namespace quorvane::python {
namespace {

using namespace vxbe;

// Selects which member pointer of a Col is read, and whether an integer price is scaled into a
// float.
enum class Kind { I32, I64, F64, Price, QuotePrice, Text };

// One dict key: where its value comes from in the record and how it becomes a Python object.
template <class R>
struct Col {
    const char* key;
    Kind kind;
    // Only the pointer for the column's kind is set. Price and QuotePrice read the raw integer
    // through i32 and take their scale from price_type, plus quote_price_type for QuotePrice.
    int32_t R::*i32 = nullptr;
    int64_t R::*i64 = nullptr;
    double R::*f64 = nullptr;
    std::string R::*text = nullptr;
    int32_t R::*price_type = nullptr;
    int32_t R::*quote_price_type = nullptr;
};

// Each helper fills the aggregate positionally, up to the one pointer its kind uses, and leaves
// the rest nullptr.
template <class R>
constexpr Col<R> i32(const char* k, int32_t R::*m) { return {k, Kind::I32, m}; }
template <class R>
constexpr Col<R> i64(const char* k, int64_t R::*m) { return {k, Kind::I64, nullptr, m}; }
template <class R>
constexpr Col<R> f64(const char* k, double R::*m) { return {k, Kind::F64, nullptr, nullptr, m}; }
template <class R>
constexpr Col<R> text(const char* k, std::string R::*m) {
    return {k, Kind::Text, nullptr, nullptr, nullptr, m};
}
template <class R>
constexpr Col<R> price(const char* k, int32_t R::*m) {
    // Always scales by the record's own price_type member, so this helper compiles only for
    // records that have one.
    return {k, Kind::Price, m, nullptr, nullptr, nullptr, &R::price_type};
}
// A quote price of a trade-quote row: scaled with the quote's own price type when it has one.
template <class R>
constexpr Col<R> quote_price(const char* k, int32_t R::*m) {
    return {k, Kind::QuotePrice, m, nullptr, nullptr, nullptr, &R::price_type, &R::quote_price_type};
}

template <class R>
struct Layout;

template <>
struct Layout<TradeTick> {
    using R = TradeTick;
    // The trade's price appears twice: scaled to a float under "price", and as the raw integer
    // under "price_raw". Keys come out in this order, because Shape inserts them in this order and
    // dicts keep insertion order.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),   i32("sequence", &R::sequence),
        i32("condition", &R::condition),   i32("size", &R::size),
        i32("exchange", &R::exchange),     price("price", &R::price),
        i32("price_raw", &R::price),       i32("price_type", &R::price_type),
        i32("condition_flags", &R::condition_flags), i32("price_flags", &R::price_flags),
        i32("volume_type", &R::volume_type), i32("records_back", &R::records_back),
        i32("date", &R::date),
    };
};

template <>
struct Layout<QuoteTick> {
    using R = QuoteTick;
    // bid and ask are both scaled by the record's single price_type.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),         i32("bid_size", &R::bid_size),
        i32("bid_exchange", &R::bid_exchange),   price("bid", &R::bid),
        i32("bid_condition", &R::bid_condition), i32("ask_size", &R::ask_size),
        i32("ask_exchange", &R::ask_exchange),   price("ask", &R::ask),
        i32("ask_condition", &R::ask_condition), i32("date", &R::date),
    };
};

template <>
struct Layout<OhlcTick> {
    using R = OhlcTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), price("open", &R::open),   price("high", &R::high),
        price("low", &R::low),           price("close", &R::close), i32("volume", &R::volume),
        i32("count", &R::count),         i32("date", &R::date),
    };
};

template <>
struct Layout<EodTick> {
    using R = EodTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), price("open", &R::open),   price("high", &R::high),
        price("low", &R::low),           price("close", &R::close), i32("volume", &R::volume),
        i32("count", &R::count),         price("bid", &R::bid),     price("ask", &R::ask),
        i32("date", &R::date),
    };
};

// The nine leading keys end with "date"; the higher-order greeks follow so that second- and
// third-order queries return their values.
template <>
struct Layout<GreeksTick> {
    using R = GreeksTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), f64("implied_volatility", &R::implied_volatility),
        f64("delta", &R::delta),         f64("gamma", &R::gamma),
        f64("theta", &R::theta),         f64("vega", &R::vega),
        f64("rho", &R::rho),             f64("iv_error", &R::iv_error),
        i32("date", &R::date),           f64("vanna", &R::vanna),
        f64("charm", &R::charm),         f64("vomma", &R::vomma),
        f64("veta", &R::veta),           f64("speed", &R::speed),
        f64("zomma", &R::zomma),         f64("color", &R::color),
        f64("ultima", &R::ultima),       f64("d1", &R::d1),
        f64("d2", &R::d2),               f64("dual_delta", &R::dual_delta),
        f64("dual_gamma", &R::dual_gamma), f64("epsilon", &R::epsilon),
        f64("lambda", &R::lambda),       f64("vera", &R::vera),
    };
};

template <>
struct Layout<IvTick> {
    using R = IvTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), f64("implied_volatility", &R::implied_volatility),
        f64("iv_error", &R::iv_error),   i32("date", &R::date),
    };
};

template <>
struct Layout<PriceTick> {
    using R = PriceTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), price("price", &R::price),
        i32("price_type", &R::price_type), i32("date", &R::date),
    };
};

template <>
struct Layout<MarketValueTick> {
    using R = MarketValueTick;
    // These five values are 64-bit and become PyLong_FromLongLong ints. In columns they fill the
    // int64 array without being narrowed.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day),
        i64("market_cap", &R::market_cap),
        i64("shares_outstanding", &R::shares_outstanding),
        i64("enterprise_value", &R::enterprise_value),
        i64("book_value", &R::book_value),
        i64("free_float", &R::free_float),
        i32("date", &R::date),
    };
};

template <>
struct Layout<InterestRateTick> {
    using R = InterestRateTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), f64("rate", &R::rate), i32("date", &R::date),
    };
};

template <>
struct Layout<OpenInterestTick> {
    using R = OpenInterestTick;
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), i32("open_interest", &R::open_interest),
        i32("date", &R::date),
    };
};

template <>
struct Layout<TradeQuoteTick> {
    using R = TradeQuoteTick;
    // "price" always uses the trade's price_type. bid and ask use quote_price_type when it is
    // positive, and otherwise fall back to the trade's price_type.
    static constexpr std::array cols = {
        i32("ms_of_day", &R::ms_of_day), i32("sequence", &R::sequence),
        i32("condition", &R::condition), i32("size", &R::size),
        i32("exchange", &R::exchange),   price("price", &R::price),
        quote_price("bid", &R::bid),     i32("bid_size", &R::bid_size),
        quote_price("ask", &R::ask),     i32("ask_size", &R::ask_size),
        i32("date", &R::date),
    };
};

template <>
struct Layout<OptionContract> {
    using R = OptionContract;
    // The only layout with a Text column. strike stays a raw integer, and its strike_price_type is
    // returned beside it instead of being applied.
    static constexpr std::array cols = {
        text("root", &R::root),         i32("expiration", &R::expiration),
        i32("strike", &R::strike),      i32("right", &R::right),
        i32("strike_price_type", &R::strike_price_type),
    };
};

template <>
struct Layout<CalendarDay> {
    using R = CalendarDay;
    static constexpr std::array cols = {
        i32("date", &R::date),           i32("is_open", &R::is_open),
        i32("open_time", &R::open_time), i32("close_time", &R::close_time),
        i32("status", &R::status),
    };
};

// The result of all_greeks: its fields in order.
template <>
struct Layout<greeks::GreeksResult> {
    using R = greeks::GreeksResult;
    static constexpr std::array cols = {
        f64("value", &R::value),     f64("delta", &R::delta),       f64("gamma", &R::gamma),
        f64("theta", &R::theta),     f64("vega", &R::vega),         f64("rho", &R::rho),
        f64("iv", &R::iv),           f64("iv_error", &R::iv_error), f64("vanna", &R::vanna),
        f64("charm", &R::charm),     f64("vomma", &R::vomma),       f64("veta", &R::veta),
        f64("speed", &R::speed),     f64("zomma", &R::zomma),       f64("color", &R::color),
        f64("ultima", &R::ultima),   f64("d1", &R::d1),             f64("d2", &R::d2),
        f64("dual_delta", &R::dual_delta), f64("dual_gamma", &R::dual_gamma),
        f64("epsilon", &R::epsilon), f64("lambda", &R::lambda),
    };
};

// What every dict of a layout shares, made once with the GIL held and kept for the process: the
// interned keys, and a dict of them (values None) that each row's dict starts as a copy of. The
// copy clones the key table in one allocation, where filling an empty dict allocates a small
// table, outgrows it and rebuilds it.
template <class R>
struct Shape {
    // Borrowed references, one per column in layout order. The template dict owns them.
    std::array<PyObject*, Layout<R>::cols.size()> keys{};
    // nullptr means the shape is not built yet, or its last build failed.
    PyObject* dict = nullptr;
};

template <class R>
Shape<R> make_shape() {
    // On any failure this returns with dict still nullptr, and the Ref drops the partial dict.
    // shape() treats that as failure, so keys stored before the failure are never used.
    Shape<R> s;
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict) return s;
    for (size_t i = 0; i < s.keys.size(); ++i) {
        py::Ref key = py::Ref::steal(PyUnicode_InternFromString(Layout<R>::cols[i].key));
        if (!key || PyDict_SetItem(dict.get(), key.get(), Py_None) < 0) return s;
        s.keys[i] = key.get();  // kept alive by the dict
    }
    s.dict = dict.release();
    return s;
}

// nullptr (exception set) when the shape could not be made; the next call tries again.
template <class R>
const Shape<R>* shape() {
    // One static per record type. The GIL is held on every call, and a failed build is retried on
    // the next call instead of being cached.
    static Shape<R> s;
    if (!s.dict) s = make_shape<R>();
    return s.dict ? &s : nullptr;
}

template <class R>
double scaled(const R& r, const Col<R>& c) {
    // For example, a TradeQuoteTick bid with quote_price_type 0 is scaled by the trade's
    // price_type. With a positive quote_price_type, that type is used instead.
    int32_t type = r.*c.price_type;
    if (c.kind == Kind::QuotePrice && r.*c.quote_price_type > 0) type = r.*c.quote_price_type;
    return price_to_f64(r.*c.i32, type);
}

// Returns a new reference, or nullptr with the Python exception set. Text uses "replace", so
// malformed UTF-8 does not fail.
template <class R>
PyObject* cell(const R& r, const Col<R>& c) {
    switch (c.kind) {
        case Kind::I32: return PyLong_FromLong(r.*c.i32);
        case Kind::I64: return PyLong_FromLongLong(r.*c.i64);
        case Kind::F64: return PyFloat_FromDouble(r.*c.f64);
        case Kind::Price:
        case Kind::QuotePrice: return PyFloat_FromDouble(scaled(r, c));
        case Kind::Text: {
            const std::string& s = r.*c.text;
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
        }
    }
    return nullptr;
}

template <class R>
PyObject* make_dict(const R& r, const Shape<R>& s) {
    constexpr auto& cols = Layout<R>::cols;
    // Every key is already present with a None value, so each SetItem below replaces a value in
    // place instead of growing the table. For example, a QuoteTick dict starts with its 10 keys
    // and has all 10 values overwritten.
    py::Ref d = py::Ref::steal(PyDict_Copy(s.dict));
    if (!d) return nullptr;
    for (size_t i = 0; i < cols.size(); ++i) {
        py::Ref v = py::Ref::steal(cell(r, cols[i]));
        if (!v || PyDict_SetItem(d.get(), s.keys[i], v.get()) < 0) return nullptr;
    }
    return d.release();
}

// Conversions fail only when the interpreter is out of memory: an internal error.
PyObject* conversion_failed() {
    // Drops whatever exception the failing API call set and raises the fatal one in its place. The
    // nullptr return lets callers return this result directly.
    PyErr_Clear();
    py::raise_fatal("out of memory while converting records to Python objects");
    return nullptr;
}

// A column of fixed-width numbers as a numpy array over a bytes buffer (zero-copy on the numpy
// side), or a list of str for text.
template <class R>
PyObject* column(std::span<const R> rs, const Col<R>& c, PyObject* frombuffer) {
    // Each row takes one 8-byte slot: int32 values are widened to int64, and floats are stored as
    // double, in native byte order. For example, 3 rows make a 24-byte bytes object.
    // numpy.frombuffer over a bytes object gives a read-only array that shares that memory.
    const Py_ssize_t n = static_cast<Py_ssize_t>(rs.size());
    if (c.kind == Kind::Text) {
        py::Ref list = py::Ref::steal(PyList_New(n));
        if (!list) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* v = cell(rs[static_cast<size_t>(i)], c);
            if (!v) return nullptr;
            // PyList_SET_ITEM steals v. On an early return, slots not yet filled are still NULL,
            // which list deallocation accepts.
            PyList_SET_ITEM(list.get(), i, v);
        }
        return list.release();
    }
    const bool is_float = c.kind == Kind::F64 || c.kind == Kind::Price || c.kind == Kind::QuotePrice;
    // Allocated without being initialised; the loop below writes every one of the n * 8 bytes.
    py::Ref buf = py::Ref::steal(PyBytes_FromStringAndSize(nullptr, n * 8));
    if (!buf) return nullptr;
    char* out = PyBytes_AS_STRING(buf.get());
    for (size_t i = 0; i < rs.size(); ++i) {
        const R& r = rs[i];
        if (is_float) {
            const double v = c.kind == Kind::F64 ? r.*c.f64 : scaled(r, c);
            std::memcpy(out + i * 8, &v, 8);
        } else {
            const int64_t v = c.kind == Kind::I64 ? r.*c.i64 : r.*c.i32;
            std::memcpy(out + i * 8, &v, 8);
        }
    }
    // Returns the array, or nullptr with the exception from the numpy call set.
    return PyObject_CallFunction(frombuffer, "Os", buf.get(), is_float ? "float64" : "int64");
}

}  // namespace

template <class R>
PyObject* tick_to_dict(const R& record) {
    // Returns one dict for one record, or nullptr with the fatal error set.
    const Shape<R>* s = shape<R>();
    if (!s) return conversion_failed();
    PyObject* d = make_dict(record, *s);
    return d ? d : conversion_failed();
}

template <class R>
PyObject* ticks_to_dicts(std::span<const R> records) {
    const Shape<R>* s = shape<R>();
    if (!s) return conversion_failed();
    // The list is sized up front and filled by position. An empty span gives an empty list.
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return conversion_failed();
    for (size_t i = 0; i < records.size(); ++i) {
        PyObject* d = make_dict(records[i], *s);
        if (!d) return conversion_failed();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
    }
    return list.release();
}

template <class R>
bool append_dicts(PyObject* list, std::span<const R> records) {
    const Shape<R>* s = shape<R>();
    if (!s) return conversion_failed() != nullptr;
    for (const R& record : records) {
        py::Ref d = py::Ref::steal(make_dict(record, *s));
        if (!d || PyList_Append(list, d.get()) < 0) return conversion_failed() != nullptr;
    }
    return true;
}

template <class R>
PyObject* ticks_to_columns(std::span<const R> records) {
    const Shape<R>* s = shape<R>();
    if (!s) return conversion_failed();
    // numpy is imported on each call; after the first import it comes from sys.modules. An
    // ImportError or any other failure here propagates as is, not as the fatal error. Zero records
    // give zero-length arrays.
    py::Ref numpy = py::Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    py::Ref frombuffer = py::Ref::steal(PyObject_GetAttrString(numpy.get(), "frombuffer"));
    if (!frombuffer) return nullptr;
    py::Ref d = py::Ref::steal(PyDict_New());
    if (!d) return nullptr;
    constexpr auto& cols = Layout<R>::cols;
    for (size_t i = 0; i < cols.size(); ++i) {
        py::Ref col = py::Ref::steal(column(records, cols[i], frombuffer.get()));
        if (!col || PyDict_SetItem(d.get(), s->keys[i], col.get()) < 0) return nullptr;
    }
    return d.release();
}

// Taking the addresses instantiates the builders for every record type in this file.
template <class... Rs>
struct Instantiations {
    // Explicitly instantiating the class below instantiates this static member, and with it all
    // four builders for each listed type. That lets other files call them without seeing the
    // templates.
    static inline const auto table = std::make_tuple(
        std::make_tuple(&tick_to_dict<Rs>, &ticks_to_dicts<Rs>, &append_dicts<Rs>,
                        &ticks_to_columns<Rs>)...);
};
template struct Instantiations<TradeTick, QuoteTick, OhlcTick, EodTick, GreeksTick, IvTick,
                               PriceTick, MarketValueTick, InterestRateTick, OpenInterestTick,
                               TradeQuoteTick, OptionContract, CalendarDay>;
// greeks::GreeksResult gets only the single-record dict builder, not the list, append or column
// forms.
template PyObject* tick_to_dict(const greeks::GreeksResult&);

}  // namespace quorvane::python
