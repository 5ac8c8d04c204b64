// Running a piece of a test with the allocation-failure hook set: QUORVANE_FAIL_ALLOC_IN is read
// once per process, so the piece runs in a child process of its own (a death test).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "quorvane/base/fault.hpp"

namespace quorvane::testing {

// Runs `body` with QUORVANE_FAIL_ALLOC_IN=`site` in a child process that ends with `body`'s
// value, and expects 0.
template <class Body>
void expect_zero_with_failing_site(const char* site, Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fault::read_environment();  // this process's answer is fixed before the change
    setenv("QUORVANE_FAIL_ALLOC_IN", site, 1);
    EXPECT_EXIT(std::exit(body()), ::testing::ExitedWithCode(0), "");
    unsetenv("QUORVANE_FAIL_ALLOC_IN");
}

}  // namespace quorvane::testing
