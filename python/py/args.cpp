/*
 * Binds the arguments of vectorcall-style functions to parameter names and converts each bound
 * object to a C++ value, raising errors worded like the interpreter's own. bind_args places
 * positional values first, then keyword values matched by name, then checks the required ones;
 * bind_tuple_args rearranges a tuple and a dict into that layout and calls it. The arg_*
 * converters take the borrowed references left in `out`. On failure they either raise their own
 * prefixed error or pass the conversion's exception through prefix_pending_error, which adds
 * "argument '<name>': " only to exceptions of the expected type.
 */
#include "py/args.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::py {
namespace {

// Example: fname "f" with missing {a, b, c} gives "f() missing 3 required positional arguments:
// 'a', 'b', and 'c'"; {a, b} is joined with " and ", and {a} drops the plural "s".
std::string missing_text(const char* fname, const std::vector<const char*>& missing) {
    std::string s = std::string(fname) + "() missing " + std::to_string(missing.size()) +
                    " required positional argument" + (missing.size() == 1 ? "" : "s") + ": ";
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0)
            s += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
        s += '\'';
        s += missing[i];
        s += '\'';
    }
    return s;
}

// The position of the parameter named `key` in `names`, or names.size(). Names are compared
// with their full length: a keyword with an embedded NUL names no parameter, nor does one that
// is not valid UTF-8.
size_t parameter_index(PyObject* key, std::span<const char* const> names) {
    Py_ssize_t len = 0;
    const char* kname = PyUnicode_AsUTF8AndSize(key, &len);
    // A key that cannot be encoded, such as one with a lone surrogate, has its UnicodeEncodeError
    // cleared, so bind_args reports it as an unexpected keyword.
    if (!kname) {
        PyErr_Clear();
        return names.size();
    }
    const std::string_view given(kname, static_cast<size_t>(len));
    for (size_t i = 0; i < names.size(); ++i)
        if (given == names[i]) return i;
    return names.size();
}

}  // namespace

// Example: o=5, name "ticks", expected "Sequence" raises TypeError("argument 'ticks': 'int' object
// is not an instance of 'Sequence'") with __cause__ TypeError("'int' object is not an instance of
// 'Sequence'").
void not_instance(PyObject* o, const char* name, const char* expected) {
    // The conversion's own TypeError, kept as the cause of the one that names the argument.
    Ref reason = Ref::steal(
        o == Py_None ? PyUnicode_FromFormat("'None' is not an instance of '%s'", expected)
                     : PyUnicode_FromFormat("'%s' object is not an instance of '%s'",
                                            Py_TYPE(o)->tp_name, expected));
    if (!reason) return;
    Ref cause = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, reason.get()));
    Ref error = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, reason.get()));
    if (!cause || !error) return;
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, error.get()));
    if (!exc) return;
    // PyException_SetCause steals the reference, hence release().
    PyException_SetCause(exc.get(), cause.release());
    PyErr_SetObject(PyExc_TypeError, exc.get());
}

bool arg_str_list(PyObject* o, const char* name, std::vector<std::string>& out) {
    if (PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to `Vec`", name);
        return false;
    }
    if (!PySequence_Check(o)) {
        not_instance(o, name, "Sequence");
        return false;
    }
    // PySequence_Fast returns a list or tuple as it is and makes a new list of anything else, so
    // the items can be indexed without further calls.
    Ref items = Ref::steal(call_python([o] { return PySequence_Fast(o, ""); }));
    if (!items) {
        prefix_pending_error(name);
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        // PyUnicode_Check also admits str subclasses; the first item that fails names the
        // argument, not its index, and `out` keeps the items converted before it.
        if (!PyUnicode_Check(item)) {
            not_instance(item, name, "str");
            return false;
        }
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(item, &len);
        if (!s) return false;
        out.emplace_back(s, static_cast<size_t>(len));
    }
    return true;
}

bool bind_args(const char* fname, std::span<const char* const> names, size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const size_t n = names.size();
    // Cleared first, because a null slot later means "no value yet", which the duplicate and
    // missing checks rely on.
    for (size_t i = 0; i < n; ++i) out[i] = nullptr;
    if (static_cast<size_t>(nargs) > n) {
        // Example: for names {a, b} with both required, three positionals give "f() takes 2
        // positional arguments but 3 were given"; with only a required, the text is "f() takes
        // from 1 to 2 positional arguments but 3 were given".
        if (required == n)
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given",
                         fname, n, nargs, nargs == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zu to %zu positional arguments but %zd were given",
                         fname, required, n, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const size_t idx = parameter_index(key, names);
        if (idx == n) {
            // The name as given, NULs and lone surrogates included, as the interpreter shows it.
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname,
                         key);
            return false;
        }
        // Positionals are placed first, so f(1, a=2) for a first parameter a reports multiple
        // values for 'a'.
        if (out[idx]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                         names[idx]);
            return false;
        }
        // In the vectorcall layout the keyword values follow the `nargs` positionals, in kwnames
        // order.
        out[idx] = args[nargs + k];
    }

    std::vector<const char*> missing;
    // Only the first `required` slots are checked, and absent optional ones stay nullptr. Example:
    // names {a, b, c}, required 2, and the call f(c=1) reports 'a' and 'b' missing.
    for (size_t i = 0; i < required; ++i)
        if (!out[i]) missing.push_back(names[i]);
    if (!missing.empty()) {
        PyErr_SetString(PyExc_TypeError, missing_text(fname, missing).c_str());
        return false;
    }
    return true;
}

bool bind_tuple_args(const char* fname, std::span<const char* const> names, size_t required,
                     PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // Lay the call out as a vectorcall: positional values, then keyword values named by a tuple.
    std::vector<PyObject*> values(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        values[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
    Ref kwnames;
    if (nkw > 0) {
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference, so each key gets a new one; the values stay
            // borrowed from `kwargs`.
            PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
            values[static_cast<size_t>(nargs + k)] = value;
            ++k;
        }
    }
    // `out` receives references borrowed from `args` and `kwargs`, so they stay valid after
    // `kwnames` is released here.
    return bind_args(fname, names, required, values.data(), nargs, kwnames.get(), out);
}

void prefix_pending_error(const char* name, PyObject* type) {
    // Anything else is the caller's own exception (from __float__, __index__, iteration...): it
    // passes unchanged, since rebuilding an arbitrary class from a text can itself fail.
    if (!PyErr_ExceptionMatches(type)) return;
    PyObject *type_raised, *raised, *tb;
    // Fetching clears the error indicator and hands over its three references; normalizing makes
    // `raised` an instance, so its text and cause can be read.
    PyErr_Fetch(&type_raised, &raised, &tb);
    PyErr_NormalizeException(&type_raised, &raised, &tb);
    Ref original_type = Ref::steal(type_raised), original = Ref::steal(raised),
        trace = Ref::steal(tb);
    if (!raised) return;
    // str() of the exception may run Python code; if it fails, the text "invalid value" is used
    // instead.
    Ref text = Ref::steal(call_python([raised] { return PyObject_Str(raised); }));
    if (!text) {
        PyErr_Clear();
        text = Ref::steal(PyUnicode_FromString("invalid value"));
        if (!text) return;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    // Example: TypeError("bad") for "spot" becomes TypeError("argument 'spot': bad"); the original
    // and its traceback are released with the fetched references.
    Ref replacement = Ref::steal(PyObject_CallOneArg(type, message.get()));
    if (!replacement) return;
    // The prefixed error keeps the cause of the one it replaces.
    if (PyObject* cause = PyException_GetCause(raised))
        PyException_SetCause(replacement.get(), cause);
    PyErr_SetObject(type, replacement.get());
}

bool arg_f64(PyObject* o, const char* name, double& out) {
    // PyFloat_AsDouble accepts any object with __float__ or __index__; -1.0 is both a valid result
    // and the error sentinel, hence the PyErr_Occurred check.
    out = call_python([o] { return PyFloat_AsDouble(o); });
    if (out == -1.0 && PyErr_Occurred()) {
        prefix_pending_error(name);
        return false;
    }
    return true;
}

bool arg_bool(PyObject* o, const char* name, bool& out) {
    if (PyBool_Check(o)) {
        out = (o == Py_True);
        return true;
    }
    const char* tname = Py_TYPE(o)->tp_name;
    // NumPy booleans are recognised by type name, in either spelling, without importing NumPy.
    if (std::strcmp(tname, "numpy.bool") == 0 || std::strcmp(tname, "numpy.bool_") == 0) {
        const int t = call_python([o] { return PyObject_IsTrue(o); });
        if (t < 0) {
            prefix_pending_error(name);
            return false;
        }
        out = t != 0;
        return true;
    }
    // Anything else, an int included, is refused: a 1 passed as "is_call" raises "argument
    // 'is_call': 'int' object cannot be converted to 'PyBool'".
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PyBool'",
                 name, tname);
    return false;
}

bool arg_str(PyObject* o, const char* name, std::string& out) {
    if (!PyUnicode_Check(o)) {
        not_instance(o, name, "str");
        return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (!s) return false;  // a lone surrogate: the interpreter's UnicodeEncodeError, unchanged
    out.assign(s, static_cast<size_t>(len));
    return true;
}

namespace {

// Any object with __index__ (a Python int, a NumPy integer), as the interpreter converts it.
Ref index_of(PyObject* o, const char* name) {
    Ref v = Ref::steal(call_python([o] { return PyNumber_Index(o); }));
    if (!v) prefix_pending_error(name);
    return v;
}

}  // namespace

bool arg_i32(PyObject* o, const char* name, int& out) {
    Ref v = index_of(o, name);
    if (!v) return false;
    int overflow = 0;
    // The overflow flag covers values beyond long, and the explicit bounds cover a long wider than
    // 32 bits. Example: 2**31 gives n = 2147483648 > INT32_MAX and an OverflowError, while -2**31
    // passes.
    const long n = PyLong_AsLongAndOverflow(v.get(), &overflow);
    if (overflow || n < INT32_MIN || n > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError,
                     "argument '%s': out of range integral type conversion attempted", name);
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

bool arg_u64(PyObject* o, const char* name, uint64_t& out) {
    Ref v = index_of(o, name);
    if (!v) return false;
    // All ones is both 2**64 - 1, a valid value, and the error sentinel, so PyErr_Occurred
    // decides; a negative or larger value raises OverflowError, which is then prefixed.
    out = PyLong_AsUnsignedLongLong(v.get());
    if (out == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
        prefix_pending_error(name, PyExc_OverflowError);
        return false;
    }
    return true;
}

}  // namespace quorvane::py
