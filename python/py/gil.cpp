/*
 * Defines the GIL helpers declared in py/ref.hpp: restore_thread, import and attr each run their C
 * API call through call_python, so a thread that finalisation ends parks in park_for_good.
 */
#include <csignal>

#include <pthread.h>
#include <unistd.h>

#include "py/ref.hpp"

namespace quorvane::py {

void park_for_good() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

void restore_thread(PyThreadState* state) noexcept {
    call_python([state] { PyEval_RestoreThread(state); });
}

Ref import(const char* name) {
    return Ref::steal(call_python([name] { return PyImport_ImportModule(name); }));
}

Ref attr(PyObject* o, const char* name) {
    return Ref::steal(call_python([o, name] { return PyObject_GetAttrString(o, name); }));
}

}  // namespace quorvane::py
