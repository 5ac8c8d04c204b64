#include <gtest/gtest.h>

#include <cstdint>

#include "quorvane/wqtr/flat_map.hpp"

using quorvane::wqtr::FlatMap;

TEST(WqtrFlatMap, KeepsEveryKeyAcrossGrowthAndClear) {
    FlatMap<int> map;
    EXPECT_EQ(map.find(1), nullptr);
    // Keys as the codec makes them: a small code in the high half, ids (negative ones too) below.
    auto key = [](uint64_t code, int32_t id) { return (code + 1) << 32 | static_cast<uint32_t>(id); };
    for (int32_t id = -500; id < 500; ++id) {
        for (uint64_t code : {21u, 22u}) {
            auto [value, inserted] = map.find_or_insert(key(code, id));
            EXPECT_TRUE(inserted);
            EXPECT_EQ(value, 0);
            value = id * 2 + static_cast<int>(code);
        }
    }
    EXPECT_EQ(map.size(), 2000u);
    for (int32_t id = -500; id < 500; ++id) {
        ASSERT_NE(map.find(key(22, id)), nullptr) << id;
        EXPECT_EQ(*map.find(key(22, id)), id * 2 + 22);
        auto [value, inserted] = map.find_or_insert(key(21, id));
        EXPECT_FALSE(inserted);
        EXPECT_EQ(value, id * 2 + 21);
    }
    EXPECT_EQ(map.find(key(23, 0)), nullptr);

    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(key(21, 7)), nullptr);
    auto [value, inserted] = map.find_or_insert(key(21, 7));
    EXPECT_TRUE(inserted);
    EXPECT_EQ(value, 0);  // a fresh value, not the one from before the clear
}
