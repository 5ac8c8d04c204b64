// A thread of ours may still run while the process exits: a daemon thread of the interpreter in a
// query, the decode threads it starts, the stream's threads. Static destructors run meanwhile, so
// what those threads read of the library's statics must outlive them.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>
#include <thread>

#include "quorvane/base/fault.hpp"
#include "quorvane/base/thread_start.hpp"
#include "quorvane/direct/queries.hpp"
#include "support/fork_child.hpp"

namespace direct = quorvane::direct;
using quorvane::testing::in_child;

namespace {

// What a thread of ours reads at any time, run once while the statics are new and once after
// the static destructors; 0 when all of it held.
int use_the_statics() {
    int failures = 0;
    const auto queries = direct::queries();
    if (queries.empty()) ++failures;
    for (const direct::Query& q : queries)
        if (q.name.empty() || direct::find_query(q.name) != &q) ++failures;
    bool prepared = false;
    std::thread fresh([&] { prepared = quorvane::thread_start::prepare_this_thread(); });
    fresh.join();
    if (!prepared) ++failures;
    if (quorvane::fault::alloc_fails_at("no such site")) ++failures;
    return failures;
}

// Registered before the statics are made, so it runs after their destructors.
void after_static_destructors() { _exit(use_the_statics() == 0 ? 0 : 3); }

}  // namespace

TEST(ProcessExit, WhatOurThreadsReadOutlivesTheStaticDestructors) {
    EXPECT_EQ(in_child([] {
                  std::atexit(after_static_destructors);
                  if (use_the_statics() != 0) return 2;
                  std::exit(0);
              }),
              "exit 0");
}
