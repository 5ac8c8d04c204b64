#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "quorvane/wqtr/flat_map.hpp"

using quorvane::wqtr::FlatMap;

TEST(WqtrFlatMap, KeepsEveryKeyAcrossGrowthAndClear) {
    FlatMap<int> map;
    EXPECT_EQ(map.find(1), nullptr);
    // Contract ids as a server sends them: negative ones, 0 and the extremes too.
    const int32_t extremes[] = {std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max()};
    for (int32_t id = -1000; id < 1000; ++id) {
        auto [value, inserted] = map.find_or_insert(id);
        EXPECT_TRUE(inserted);
        EXPECT_EQ(value, 0);
        value = id * 2;
    }
    for (const int32_t id : extremes) map.find_or_insert(id).value = 7;
    EXPECT_EQ(map.size(), 2002u);
    for (int32_t id = -1000; id < 1000; ++id) {
        ASSERT_NE(map.find(id), nullptr) << id;
        EXPECT_EQ(*map.find(id), id * 2);
        auto [value, inserted] = map.find_or_insert(id);
        EXPECT_FALSE(inserted);
        EXPECT_EQ(value, id * 2);
    }
    for (const int32_t id : extremes) EXPECT_EQ(*map.find(id), 7);
    EXPECT_EQ(map.find(1000), nullptr);

    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.allocated_bytes(), 0u);
    EXPECT_EQ(map.find(7), nullptr);
    auto [value, inserted] = map.find_or_insert(7);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(value, 0);  // a fresh value, not the one from before the clear
}

TEST(WqtrFlatMap, ValuesStayInPlaceWhileTheMapGrows) {
    FlatMap<std::array<int32_t, 16>> map;
    std::array<int32_t, 16>& first = map.find_or_insert(1).value;
    first[15] = 42;
    for (int32_t id = 2; id < 5000; ++id) map.find_or_insert(id).value[0] = id;
    EXPECT_EQ(&first, map.find(1));
    EXPECT_EQ(first[15], 42);
    EXPECT_EQ((*map.find(4999))[0], 4999);
}
