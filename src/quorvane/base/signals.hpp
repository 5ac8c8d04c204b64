// Threads of the library start with every asynchronous signal blocked: signals go to the
// application's own threads, and no system call of ours is cut short by one.
#pragma once

#include <signal.h>

namespace quorvane {

// Blocks every asynchronous signal of the calling thread for its lifetime; a thread created
// meanwhile inherits the mask. Synchronous signals (a fault the thread itself raises) stay
// unblocked: blocking them is undefined.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked();
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

}  // namespace quorvane
