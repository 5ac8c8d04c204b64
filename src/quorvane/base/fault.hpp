// A test hook for failures that nothing else can make on demand: an allocation that fails at a
// named place, on whatever thread reaches it.
#pragma once

#include <string_view>

namespace quorvane::fault {

// Throws std::bad_alloc, as a failed allocation at `site` would, when the environment variable
// QUORVANE_FAIL_ALLOC_IN (read once per process) names `site`. Costs a comparison otherwise.
void fail_alloc_at(std::string_view site);

// True when QUORVANE_FAIL_ALLOC_IN names `site`: for an allocation that fails by returning null.
bool alloc_fails_at(std::string_view site);

}  // namespace quorvane::fault
