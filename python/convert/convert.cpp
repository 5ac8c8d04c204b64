#include "convert/convert.hpp"

#include <array>
#include <cstring>
#include <string>
#include <tuple>

#include "convert/layouts.hpp"

namespace quorvane::python {
namespace {

using namespace vxbe;
using namespace layout;

// What every dict of a layout shares, made once with the GIL held and kept for the process: the
// interned keys, and a dict of them (values None) that each row's dict starts as a copy of. The
// copy clones the key table in one allocation, where filling an empty dict allocates a small
// table, outgrows it and rebuilds it.
template <class R>
struct Shape {
    std::array<PyObject*, Layout<R>::cols.size()> keys{};
    PyObject* dict = nullptr;
};

template <class R>
Shape<R> make_shape() {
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
    static Shape<R> s;
    if (!s.dict) s = make_shape<R>();
    return s.dict ? &s : nullptr;
}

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
    py::Ref d = py::Ref::steal(PyDict_Copy(s.dict));
    if (!d) return nullptr;
    for (size_t i = 0; i < cols.size(); ++i) {
        py::Ref v = py::Ref::steal(cell(r, cols[i]));
        if (!v || PyDict_SetItem(d.get(), s.keys[i], v.get()) < 0) return nullptr;
    }
    return d.release();
}

// Conversions fail only when the interpreter is out of memory: its MemoryError is raised as it is.
PyObject* conversion_failed() {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return nullptr;
}

// A column of fixed-width numbers as a numpy array over a bytes buffer (zero-copy on the numpy
// side), or a list of str for text.
template <class R>
PyObject* column(std::span<const R> rs, const Col<R>& c, PyObject* frombuffer) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(rs.size());
    if (c.kind == Kind::Text) {
        py::Ref list = py::Ref::steal(PyList_New(n));
        if (!list) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* v = cell(rs[static_cast<size_t>(i)], c);
            if (!v) return nullptr;
            PyList_SET_ITEM(list.get(), i, v);
        }
        return list.release();
    }
    const bool is_float =
        c.kind == Kind::F64 || c.kind == Kind::Price || c.kind == Kind::QuotePrice;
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
    return py::call_function(frombuffer, "(Os)", buf.get(), is_float ? "float64" : "int64")
        .release();
}

}  // namespace

template <class R>
PyObject* tick_to_dict(const R& record) {
    const Shape<R>* s = shape<R>();
    if (!s) return conversion_failed();
    PyObject* d = make_dict(record, *s);
    return d ? d : conversion_failed();
}

template <class R>
PyObject* ticks_to_dicts(std::span<const R> records) {
    const Shape<R>* s = shape<R>();
    if (!s) return conversion_failed();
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
    py::Ref numpy = py::import("numpy");
    if (!numpy) return nullptr;
    py::Ref frombuffer = py::attr(numpy.get(), "frombuffer");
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
    static inline const auto table = std::make_tuple(std::make_tuple(
        &tick_to_dict<Rs>, &ticks_to_dicts<Rs>, &append_dicts<Rs>, &ticks_to_columns<Rs>)...);
};
template struct Instantiations<TradeTick, QuoteTick, OhlcTick, EodTick, GreeksTick, IvTick,
                               PriceTick, MarketValueTick, InterestRateTick, OpenInterestTick,
                               TradeQuoteTick, OptionContract, CalendarDay>;
template PyObject* tick_to_dict(const greeks::GreeksResult&);

}  // namespace quorvane::python
