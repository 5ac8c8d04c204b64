// Running a piece of a test in a child process made by fork(), for what a child must (not) do
// with what it inherited.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quorvane::testing {

// Runs `body` in a child made by fork(), which then ends by _exit(body's value), or _exit(125)
// when it throws; a child still running after `limit` is ended by SIGALRM. Returns how it ended:
// "exit N" or "signal N".
std::string in_child(const std::function<int()>& body,
                     std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace quorvane::testing
