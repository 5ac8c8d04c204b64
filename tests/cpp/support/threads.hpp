// The process's threads as the system lists them, for checks that a component started or ended
// its own.
#pragma once

#include <string>
#include <vector>

namespace quorvane::testing {

// Names of the process's threads, from /proc.
std::vector<std::string> thread_names();

}  // namespace quorvane::testing
