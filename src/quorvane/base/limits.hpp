// The process's limits on threads and address space, as the library's threads and gRPC's meet
// them. A thread the system refuses (pthread_create fails) is the same event whatever the limit:
// a limit on the user's threads (RLIMIT_NPROC, which the user's other processes count against
// too), a container's count of tasks (cgroup pids.max), the kernel's own bounds (threads-max,
// pid_max), the address space (RLIMIT_AS, `ulimit -v`) or the data segment (RLIMIT_DATA), which
// thread stacks count against.
//
// Only adapt_to_limits changes anything in the process, and only under a tight address-space
// limit; every other function here only reads.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvane::limits {

// What /proc/self/status says of the calling process (0 where it cannot be read).
struct ProcessUsage {
    size_t address_space = 0;  // VmSize, bytes
    size_t data = 0;           // VmData, bytes
    size_t threads = 0;        // Threads
};
ProcessUsage process_usage();

// Address space the threads the library may start could take on top of what the process uses:
// for each, a malloc arena (glibc reserves 64 MiB for a thread that finds no free one) and a
// default stack. The threads: gRPC's (two executors, two timer threads and an event-engine pool
// of one per core), the decode pool's, a few call threads, the stream's three and a channel's
// end. About 1.9 GiB on 8 cores; measured, a client with eight big queries at once and a stream
// took 2.2 GB of address space past the interpreter's own.
size_t library_address_reserve();

// Whether an address-space (or data) limit of `limit` bytes is tight for a process that uses
// `used` of it: the library's threads (library_address_reserve) could exhaust it.
bool address_limit_is_tight(size_t limit, size_t used);

// On the thread that makes a client (never on a thread of ours), before gRPC's threads start:
// reads the environment and the limits once. Under an address-space limit that is tight, it caps
// the malloc arenas at kArenasUnderAddressLimit unless the user chose a bound (MALLOC_ARENA_MAX,
// or glibc.malloc.arena_max in GLIBC_TUNABLES), and turns off the lock-order checking of the
// mutexes gRPC uses (it maps memory for every mutex it meets and ends the process when it
// cannot). Both stay for the rest of the process. It also notes whether the process's cgroup
// bounds its tasks, so that the checks below read the cgroup's files only then; and, for tests,
// whether QUORVANE_MISJUDGE_LIMITS is set (non-empty): threads_may_have_been_refused then always
// answers no.
void adapt_to_limits();

// The arena bound adapt_to_limits sets.
inline constexpr int kArenasUnderAddressLimit = 2;

// Whether the system leaves room for one more thread of ours with a stack of `stack_bytes`,
// keeping room for the threads gRPC and the stream start as they need them. Reads /proc when a
// limit is in force: call it without holding a lock that others wait on.
bool room_for_thread(size_t stack_bytes);

// Records that the system refused to start a thread (any cause), and whether it did so lately.
void thread_refused();
bool thread_refused_within(std::chrono::steady_clock::duration window);

// Whether a thread that gRPC wanted may have been refused in this process: a refused thread
// seen, a tight address-space or data limit, or little room left for threads (the user's, the
// cgroup's or the kernel's count). Only a guess, which can miss a refusal: it chooses between
// shutting gRPC down and leaving it started, never whether anything waits. Reads /proc (under a
// thread limit, every process of the user): call it off any lock that others wait on.
bool threads_may_have_been_refused();

// Starts `count` threads with the default stack (as gRPC starts its own) and ends them again:
// the system's error (errno) for the first it refused, else 0. Records nothing.
int thread_start_error(size_t count);

// The error (EMFILE or ENFILE) that opening a socket meets now for lack of descriptors, else 0:
// to name the cause of a connection that failed without saying why.
int descriptor_shortage();

}  // namespace quorvane::limits
