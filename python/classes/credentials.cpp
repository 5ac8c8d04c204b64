// quorvane.Credentials: an e-mail address and a password, normalised; the password is never shown.
#include "classes/classes.hpp"
#include "py/args.hpp"
#include "py/boxed.hpp"
#include "py/errors.hpp"
#include "py/fatal.hpp"

#include <array>
#include <optional>
#include <string>

#include "exports/exports.hpp"
#include "quorvane/base/unicode.hpp"

namespace quorvane::python {
namespace {

// Binds both arguments, converts each to str, and boxes a Credentials built from them into `type`,
// which may differ from credentials_type.
PyObject* credentials_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded("Credentials.__new__", [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> kNames = {"email", "password"};
        std::array<PyObject*, 2> a{};
        // A failure to bind leaves a Python exception set, and nullptr passes it on.
        if (!py::bind_tuple_args("Credentials.__new__", kNames, 2, args, kwargs, a.data()))
            return nullptr;
        std::string email, password;
        // The || short-circuits: if email fails to convert, password is never read, so only the
        // first error is raised.
        if (!py::arg_str(a[0], "email", email) || !py::arg_str(a[1], "password", password))
            return nullptr;
        return py::box(type, Credentials(email, password));
    });
}

PyObject* credentials_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return py::guarded("Credentials.from_file", [&]() -> PyObject* {
        static constexpr std::array<const char*, 1> kNames = {"path"};
        PyObject* arg = nullptr;
        if (!py::bind_args("Credentials.from_file", kNames, 1, args, nargs, kwnames, &arg))
            return nullptr;
        std::string path;
        if (!py::arg_str(arg, "path", path)) return nullptr;
        // The optional lets the Result be built inside the GIL-free block and still be used after
        // it.
        std::optional<Result<Credentials>> creds;
        {
            // The GIL comes back when this block ends, so every Python API call below runs with it
            // held.
            const py::GilRelease unlocked;  // a slow file system must not stall other threads
            creds.emplace(Credentials::from_file(path));
        }
        // Turns the library error into a Python exception and returns nullptr.
        if (!creds->ok()) return py::to_py_err(creds->error());
        // Moves the Credentials out of the Result rather than copying them.
        return py::box(&credentials_type(), std::move(*creds).value());
    });
}

PyObject* credentials_repr(PyObject* self) {
    return py::guarded("Credentials.__repr__", [&]() -> PyObject* {
        const std::string text =
            "Credentials(email=" + unicode::debug_quoted(credentials_of(self)->email()) + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyMethodDef kMethods[] = {
    {"from_file",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(credentials_from_file)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_file(path)\n--\n\n"
     "Load credentials from a file (line 1 = email, line 2 = password)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject& credentials_type() {
    static PyTypeObject type = [] {
        PyTypeObject t = py::blank_static_type();
        t.tp_name = "quorvane.Credentials";
        t.tp_basicsize = sizeof(py::Boxed<Credentials>);
        t.tp_dealloc = py::boxed_dealloc<Credentials>;
        t.tp_repr = credentials_repr;
        // Unlike Config, this type is instantiable through tp_new; immutability keeps its
        // attributes from being reassigned.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
        // The "--" line lets inspect read the text signature.
        t.tp_doc = "Credentials(email, password)\n--\n\n";
        t.tp_methods = kMethods;
        t.tp_new = credentials_new;
        return t;
    }();
    return type;
}

// Gives nullptr, with no exception set, for any object that is not a Credentials.
const Credentials* credentials_of(PyObject* obj) {
    return py::unbox<Credentials>(obj, credentials_type());
}

PyObject* make_credentials_type(PyObject*) { return py::ready_type(credentials_type()); }

}  // namespace quorvane::python
