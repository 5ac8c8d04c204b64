// A Python object that holds one C++ value, for classes whose instances wrap a library record.
#pragma once

#include "py/ref.hpp"

#include "quorvane/base/thread_start.hpp"

#include <new>
#include <utility>

namespace quorvane::py {

template <class T>
struct Boxed {
    PyObject_HEAD T value;
};

// A new instance of `type` holding `value` (moved in), or nullptr with an exception set.
template <class T>
PyObject* box(PyTypeObject* type, T value) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    new (&reinterpret_cast<Boxed<T>*>(obj)->value) T(std::move(value));
    return obj;
}

// The same, with the value made in place from `args`.
template <class T, class... Args>
PyObject* emplace(PyTypeObject* type, Args&&... args) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    new (&reinterpret_cast<Boxed<T>*>(obj)->value) T(std::forward<Args>(args)...);
    return obj;
}

// tp_dealloc of a boxed type. The value's destructor may run the library's code on a thread
// that never called into the module: the thread is prepared first where it can be.
template <class T>
void boxed_dealloc(PyObject* obj) {
    static_cast<void>(thread_start::prepare_this_thread());
    reinterpret_cast<Boxed<T>*>(obj)->value.~T();
    Py_TYPE(obj)->tp_free(obj);
}

// A static type object with only its object header set, for the caller to fill in before
// PyType_Ready.
inline PyTypeObject blank_static_type() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
    return t;
}

// Readies a static type and returns a new reference to it, or nullptr with an exception set.
inline PyObject* ready_type(PyTypeObject& type) {
    if (PyType_Ready(&type) < 0) return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject*>(&type));
}

// The value held by `obj` when it is an instance of `type`, else nullptr (no exception set).
template <class T>
const T* unbox(PyObject* obj, PyTypeObject& type) {
    if (!PyObject_TypeCheck(obj, &type)) return nullptr;
    return &reinterpret_cast<Boxed<T>*>(obj)->value;
}

}  // namespace quorvane::py
