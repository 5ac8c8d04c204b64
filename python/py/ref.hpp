// Owned Python references and GIL guards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace quorvane::py {

// An owned reference: decremented when the Ref ends.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// Taking the GIL back while the interpreter finalises: CPython (up to 3.13) ends a thread that
// asks for it then with pthread_exit, a forced unwind. Unwinding through our frames would run
// destructors that touch Python objects without the GIL, and ends the process at the first
// noexcept frame (a destructor, an entry point). Such a thread parks for good instead, where it
// asked: the process is on its way out (CPython 3.14 parks such threads itself).

// Whether the interpreter is finalising (its exit has begun).
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Blocks the calling thread for good, every signal blocked so that they go to other threads.
[[noreturn]] void park_for_good() noexcept;

// Takes the GIL back for `state`, as PyEval_RestoreThread; never returns during finalisation.
void restore_thread(PyThreadState* state) noexcept;

// Runs `call`: a C API call that may run Python code (an import, a library's function, a
// caller's __index__ or iterator), which may give the GIL up and ask for it again.
template <class F>
decltype(auto) call_python(F&& call) {
    try {
        return std::forward<F>(call)();
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
}

// The module `name` (PyImport_ImportModule) and the attribute `name` of `o`, through call_python.
Ref import(const char* name);
Ref attr(PyObject* o, const char* name);

// `f` called with the arguments PyObject_CallFunction makes of `format` and `args` ("(On)"),
// through call_python.
template <class... A>
Ref call_function(PyObject* f, const char* format, A... args) {
    return Ref::steal(call_python([&] { return PyObject_CallFunction(f, format, args...); }));
}

// Releases the GIL for its lifetime. No Python object may be touched while it lives.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { restore_thread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace quorvane::py
