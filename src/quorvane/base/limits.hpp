// The process's limits on threads and address space, as the library's threads and gRPC's meet
// them. A thread the system refuses (pthread_create fails) is the same event whatever the limit:
// a limit on the user's threads (RLIMIT_NPROC), a container's count of tasks (cgroup pids.max),
// the address space (RLIMIT_AS, `ulimit -v`) or the data segment (RLIMIT_DATA), which thread
// stacks count against.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvane::limits {

// What /proc/self/status says of the calling process (0 where it cannot be read).
struct ProcessUsage {
    size_t address_space = 0;  // VmSize, bytes
    size_t threads = 0;        // Threads
};
ProcessUsage process_usage();

// Whether the system leaves room for one more thread of ours with a stack of `stack_bytes`,
// keeping room for the threads gRPC and the stream start as they need them. Reads /proc: call it
// without holding a lock that others wait on.
bool room_for_thread(size_t stack_bytes);

// Records that the system refused to start a thread (any cause), and whether it did so lately.
void thread_refused();
bool thread_refused_within(std::chrono::steady_clock::duration window);

// Whether a thread that gRPC wanted may have been refused in this process: a thread start seen
// refused, an address-space or data limit in force, or a limit on threads that leaves little room.
// gRPC waits for such a thread for good when it shuts down, so it must then stay up.
bool threads_may_have_been_refused();

// The error (EMFILE or ENFILE) that opening a socket meets now for lack of descriptors, else 0:
// to name the cause of a connection that failed without saying why.
int descriptor_shortage();

// Under a finite address-space limit, keeps what the process reserves of it in check before
// threads start: bounds the malloc arenas glibc gives the process's threads (each would reserve
// 64 MiB) unless the user chose a bound (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in
// GLIBC_TUNABLES); and turns off the lock-order checking of the mutexes gRPC uses, which maps
// memory for every mutex it meets and ends the process when it cannot. Cheap; idempotent.
void fit_address_limit();

// The arena bound fit_address_limit sets.
inline constexpr int kArenasUnderAddressLimit = 2;

}  // namespace quorvane::limits
