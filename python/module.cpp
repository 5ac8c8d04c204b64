// Module definition and registration. Importing builds nothing else: no runtime, no thread.
#include "bench_hooks.hpp"
#include "exports/exports.hpp"
#include "py/fatal.hpp"

namespace quorvane::python {

// The class that internal fatal errors raise, so that a caller can name it.
PyObject* make_panic_exception(PyObject*) {
    PyObject* type = py::fatal_error_type();
    Py_XINCREF(type);
    return type;
}

namespace {

int add_export(PyObject* module, const Export& e) {
    py::Ref obj = py::Ref::steal(py::guarded("import quorvane", [&] { return e.make(module); }));
    if (!obj) return -1;
    if (PyObject_SetAttrString(module, e.name, obj.get()) < 0) return -1;
    py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = py::Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    py::Ref name = py::Ref::steal(PyUnicode_FromString(e.name));
    if (!name) return -1;
    return PyList_Append(all.get(), name.get());
}

// The module body: adds each attribute in order; the first failure stops it.
int quorvane_py(PyObject* module) {
    for (const Export& e : kExports)
        if (add_export(module, e) < 0) return -1;
    return register_bench_hooks();
}

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    return quorvane_py(module);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Interned keys, exception classes and types live in statics shared by the whole process:
    // one interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "quorvane",
    "Native client for the Kestova market-data services.\n\n"
    "Data parsing, gRPC communication and TCP streaming run in compiled code; Python is only the "
    "interface.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvane::python

PyMODINIT_FUNC PyInit_quorvane() { return PyModuleDef_Init(&quorvane::python::kModule); }
