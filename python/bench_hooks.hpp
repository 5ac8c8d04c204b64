// Reference measurements for the benchmarks (bench_hooks.cpp).
#pragma once

#include "py/ref.hpp"

namespace quorvane::python {

// With QUORVANE_BENCH_HOOKS set (non-empty), puts the module quorvane_bench into sys.modules;
// otherwise does nothing. -1 with an exception set on failure.
int register_bench_hooks();

}  // namespace quorvane::python
