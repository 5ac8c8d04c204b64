#include "quorvane/base/signals.hpp"

#include <pthread.h>

namespace quorvane {
namespace {

// Signals the kernel raises for the faulting thread itself.
constexpr int kSynchronousSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() {
    sigset_t block;
    sigfillset(&block);
    for (const int sig : kSynchronousSignals) sigdelset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace quorvane
