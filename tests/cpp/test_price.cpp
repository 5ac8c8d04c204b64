/*
 * Checks price_to_f64 against exact doubles, the name and lookup helpers of SecType and
 * RemoveReason, and the size and alignment of the tick records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "vxbe/enums.hpp"
#include "vxbe/price.hpp"
#include "vxbe/tick.hpp"

using vxbe::price_to_f64;

TEST(PriceRule, ExactValues) {
    struct Case {
        int32_t raw, type;
        double want;
    };
    // Type 10 leaves the raw value as is; each step above multiplies by ten up to 19 (40 acts as
    // 19), each step below divides by ten, and a type of 0 or less gives 0.0.
    const Case cases[] = {
        {35, 8, 0.35},        {12345, 8, 123.45},
        {12345, 10, 12345.0}, {12345, 13, 12345000.0},
        {-250, 9, -25.0},     {12345, 0, 0.0},
        {12345, -3, 0.0},     {7, 19, 7e9},
        {7, 40, 7e9},         {1, 1, 1e-9},
        {12345, 25, 12345e9}, {-2147483647 - 1, 10, -2147483648.0},
    };
    for (const Case& c : cases) {
        // Bit-exact: the rule divides for types 1..9 so that e.g. 0.35 is the nearest double.
        const double got = price_to_f64(c.raw, c.type);
        // memcmp also tells -0.0 from 0.0, which == would treat as equal.
        EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0)
            << c.raw << " type " << c.type << " gave " << got;
    }
    EXPECT_NE(price_to_f64(35, 8), 35 * 0.01);  // the reciprocal form would be off by one ulp
}

TEST(Enums, DebugTexts) {
    EXPECT_EQ(vxbe::name(vxbe::SecType::Rate), "Rate");
    EXPECT_EQ(vxbe::upper_name(vxbe::SecType::Rate), "RATE");
    EXPECT_EQ(vxbe::name(vxbe::RemoveReason::Unspecified), "Unspecified");
    EXPECT_EQ(vxbe::name(vxbe::RemoveReason::InvalidCredentialsNullUser),
              "InvalidCredentialsNullUser");
    // Byte 4 has no SecType, so the lookup yields an empty optional.
    EXPECT_FALSE(vxbe::sec_type_from_byte(4).has_value());
    EXPECT_EQ(vxbe::sec_type_from_byte(2), vxbe::SecType::Index);
}

TEST(Enums, RemoveReasonFromCode) {
    using vxbe::RemoveReason;
    EXPECT_EQ(vxbe::remove_reason_from_code(0), RemoveReason::InvalidCredentials);
    EXPECT_EQ(vxbe::remove_reason_from_code(9), RemoveReason::FreeAccount);
    // Codes 10, 11 and 19 upward have no reason of their own and fall back to Unspecified.
    EXPECT_EQ(vxbe::remove_reason_from_code(10), RemoveReason::Unspecified);
    EXPECT_EQ(vxbe::remove_reason_from_code(11), RemoveReason::Unspecified);
    EXPECT_EQ(vxbe::remove_reason_from_code(12), RemoveReason::TooManyRequests);
    EXPECT_EQ(vxbe::remove_reason_from_code(18), RemoveReason::InvalidCredentialsNullUser);
    EXPECT_EQ(vxbe::remove_reason_from_code(19), RemoveReason::Unspecified);
    EXPECT_EQ(vxbe::remove_reason_from_code(0xffff), RemoveReason::Unspecified);
}

TEST(TickRecords, LayoutAndDefaults) {
    // Some records are padded to 64-byte alignment, while OpenInterestTick and TradeQuoteTick stay
    // packed as plain runs of 4-byte fields; 26 × 4 bytes fits 26 int32 fields.
    static_assert(alignof(vxbe::TradeTick) == 64 && alignof(vxbe::CalendarDay) == 64);
    static_assert(sizeof(vxbe::EodTick) == 128 && sizeof(vxbe::GreeksTick) == 192);
    static_assert(alignof(vxbe::OpenInterestTick) == 4 && alignof(vxbe::TradeQuoteTick) == 4);
    static_assert(sizeof(vxbe::TradeQuoteTick) == 26 * 4);
    // A market cap above the int32 range shows that the field is 64 bits wide.
    const vxbe::MarketValueTick mv{.market_cap = 5'000'000'000'000LL};
    EXPECT_EQ(mv.market_cap, 5'000'000'000'000LL);
    const vxbe::OptionContract oc;
    EXPECT_TRUE(oc.root.empty());
    EXPECT_EQ(oc.strike_price_type, 0);
}
