// A test hook for failures that nothing else can make on demand: an allocation that fails at a
// named place, on whatever thread reaches it.
#pragma once

#include <string_view>

namespace quorvane::fault {

// Throws std::bad_alloc, as a failed allocation at `site` would, when the environment variable
// QUORVANE_FAIL_ALLOC_IN (read once per process) names `site`: "<site>" fails it every time it
// is reached, "<site>:<n>" the first n times (over all threads), so that what follows a failure
// can be seen to work. Costs a comparison otherwise.
void fail_alloc_at(std::string_view site);

// True when the allocation at `site` is to fail, as above: for an allocation that fails by
// returning null. Each true answer counts as one of the n failures.
bool alloc_fails_at(std::string_view site);

// Reads QUORVANE_FAIL_ALLOC_IN now, if it has not been read yet. The runtime's build calls it on
// the thread that makes a client, so that the environment is never read on a thread of the
// library's own (Python may be changing it meanwhile).
void read_environment();

// Names the site to fail as QUORVANE_FAIL_ALLOC_IN does ("": none), in place of what the
// environment named: for tests and the fuzzer, which change it from run to run. Only while no
// thread can reach a site.
void fail_allocations_at(std::string_view target);

}  // namespace quorvane::fault
