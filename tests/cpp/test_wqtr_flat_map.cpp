/*
 * Tests FlatMap, a map keyed by int32_t. find returns a pointer or null, and find_or_insert
 * returns the value by reference with a flag showing whether it was just inserted; new values
 * start as zero. Values keep their addresses while the table grows. clear destroys the values and
 * frees all memory. Through the pages type parameter, a throwing allocator shows that an insert
 * which fails to allocate leaves the map as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>

#include "quorvane/wqtr/flat_map.hpp"

using quorvane::wqtr::FlatMap;

TEST(WqtrFlatMap, KeepsEveryKeyAcrossGrowthAndClear) {
    FlatMap<int> map;
    EXPECT_EQ(map.find(1), nullptr);
    // Contract ids as a server sends them: negative ones, 0 and the extremes too.
    const int32_t extremes[] = {std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max()};
    // 2000 ids around zero plus the two extremes give the 2002 entries checked below.
    for (int32_t id = -1000; id < 1000; ++id) {
        auto [value, inserted] = map.find_or_insert(id);
        EXPECT_TRUE(inserted);
        EXPECT_EQ(value, 0);
        // value is a reference into the map, so this assignment stores id * 2 in the map.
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
    // clear releases every allocation, not just the entries.
    EXPECT_EQ(map.allocated_bytes(), 0u);
    EXPECT_EQ(map.find(7), nullptr);
    auto [value, inserted] = map.find_or_insert(7);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(value, 0);  // a fresh value, not the one from before the clear
}

TEST(WqtrFlatMap, ValuesStayInPlaceWhileTheMapGrows) {
    FlatMap<std::array<int32_t, 16>> map;
    // The reference is taken before 4998 more inserts. Comparing addresses afterwards shows the
    // value never moved.
    std::array<int32_t, 16>& first = map.find_or_insert(1).value;
    first[15] = 42;
    for (int32_t id = 2; id < 5000; ++id) map.find_or_insert(id).value[0] = id;
    EXPECT_EQ(&first, map.find(1));
    EXPECT_EQ(first[15], 42);
    EXPECT_EQ((*map.find(4999))[0], 4999);
}

namespace {

// Zero pages, of which a test can make an allocation fail.
struct FailingPages : quorvane::AnonymousPages {
    // Static, so the count holds across every allocation the map makes. Each case resets it to -1
    // afterwards.
    static inline int allowed = -1;  // allocations that succeed before one fails; < 0: all

    FailingPages() = default;
    // admitted runs before the base constructor gets its size, so a refusal throws before any
    // pages are mapped.
    explicit FailingPages(size_t bytes) : AnonymousPages(admitted(bytes)) {}

    static size_t admitted(size_t bytes) {
        if (allowed == 0) throw std::bad_alloc();
        if (allowed > 0) --allowed;
        return bytes;
    }
};

}  // namespace

// The case {0, 1} lets one allocation pass and fails the next, so the very first insert makes two
// allocations: a table and a block.
TEST(WqtrFlatMap, AFailedAllocationLeavesTheMapAsItWas) {
    struct Case {
        int32_t entries;  // in the map before the insert that fails
        int allowed;      // allocations of that insert that succeed
        const char* fails;
    };
    // A table of 16 slots takes 12 entries: the 13th and the 25th make a new table.
    const Case cases[] = {{0, 0, "first table"},
                          {0, 1, "first block"},
                          {12, 0, "larger table"},
                          {24, 0, "larger table again"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fails);
        FlatMap<int64_t, FailingPages> map;
        for (int32_t id = 0; id < c.entries; ++id) map.find_or_insert(id * 7).value = id + 100;
        FailingPages::allowed = c.allowed;
        // -1 is not a key already in the map (the keys are multiples of 7 from 0), so this insert
        // must allocate.
        EXPECT_THROW(map.find_or_insert(-1), std::bad_alloc);
        FailingPages::allowed = -1;
        EXPECT_EQ(map.size(), static_cast<size_t>(c.entries));
        EXPECT_EQ(map.find(-1), nullptr);
        for (int32_t id = 0; id < c.entries; ++id) {
            ASSERT_NE(map.find(id * 7), nullptr) << id;
            EXPECT_EQ(*map.find(id * 7), id + 100);
        }
        // With allocation allowed again, the same key inserts normally and starts as zero.
        auto [value, inserted] = map.find_or_insert(-1);
        EXPECT_TRUE(inserted);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(map.size(), static_cast<size_t>(c.entries) + 1);
    }
}

// The map holds 100 copies of token, so its use count is 101. for_each must visit each key exactly
// once, clear must drop all 100 copies, and a cleared map must call nothing.
TEST(WqtrFlatMap, VisitsEveryEntryAndDestroysValuesOnClear) {
    const auto token = std::make_shared<int>(0);
    FlatMap<std::shared_ptr<int>> map;
    std::map<int32_t, int> expected;  // id -> times visited
    for (int32_t id = -50; id < 50; ++id) {
        map.find_or_insert(id * 3).value = token;
        expected[id * 3] = 1;
    }
    EXPECT_EQ(token.use_count(), 101);
    std::map<int32_t, int> seen;
    map.for_each([&](int32_t id, const std::shared_ptr<int>& value) {
        EXPECT_EQ(value, token);
        ++seen[id];
    });
    EXPECT_EQ(seen, expected);
    map.clear();
    EXPECT_EQ(token.use_count(), 1);
    map.for_each([](int32_t, const std::shared_ptr<int>&) { ADD_FAILURE(); });
}
