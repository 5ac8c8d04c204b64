// Telling a process made by fork() from the one it was forked from. A child has a copy of every
// object of the parent but none of its threads, and shares its sockets: an object that owns
// threads or connections records the process it was made in, and a child neither uses it (that
// would write on the parent's connections or wait for threads that are not there) nor destroys it
// (its destructor would do the same).
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvane::fork {

// The process an object was made in.
class Origin {
public:
    // The calling process. Throws FatalError when the fork handler that tells processes apart
    // cannot be registered.
    Origin();

    // Whether the calling process is that one: false in every process forked from it since.
    bool here() const;

private:
    uint64_t generation_;
};

// Why a client refuses in a process forked from the one that made it, and what to do instead.
inline constexpr std::string_view kMadeBeforeFork =
    "the client was made in another process (before fork()): a process forked after a client was "
    "made cannot use clients; make them in processes started with the \"spawn\" or "
    "\"forkserver\" start method of multiprocessing";

}  // namespace quorvane::fork
