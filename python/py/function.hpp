// Built-in functions made from our own PyMethodDef tables: module binding and the fast-call cast.
#pragma once

#include "py/ref.hpp"

namespace quorvane::py {

// A built-in function bound to `module` (its __module__ is the module's name).
inline PyObject* module_function(PyMethodDef* def, PyObject* module) {
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname) return nullptr;
    return PyCFunction_NewEx(def, module, modname.get());
}

// METH_FASTCALL | METH_KEYWORDS functions stored in a PyMethodDef.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_cfunction(FastFunction f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace quorvane::py
