// Telling a forked child from the process it was forked from.
#include <gtest/gtest.h>

#include "quorvane/base/fork.hpp"
#include "support/fork_child.hpp"

using quorvane::fork::Origin;
using quorvane::testing::in_child;

TEST(ForkOrigin, AnObjectIsHereOnlyInTheProcessThatMadeIt) {
    const Origin parents;
    EXPECT_TRUE(parents.here());
    EXPECT_EQ(in_child([&] {
                  const Origin childs;
                  int wrong = parents.here() ? 1 : 0;
                  if (!childs.here()) wrong |= 2;
                  // A grandchild: neither is its own.
                  if (in_child([&] { return parents.here() || childs.here() ? 1 : 0; }) != "exit 0")
                      wrong |= 4;
                  return wrong;
              }),
              "exit 0");
    EXPECT_TRUE(parents.here());  // the parent's forks do not count against it
}
