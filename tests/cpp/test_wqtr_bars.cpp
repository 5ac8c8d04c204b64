/*
 * Checks how a bar accumulator seeded with a server bar takes in one trade, and how a per-contract
 * state keeps one accumulator per contract id. Each expected bar follows from the seed: ms_of_day
 * becomes the trade's time, low, high and close follow the rescaled trade price, volume adds the
 * size and count adds one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "quorvane/wqtr/bars.hpp"
#include "quorvane/wqtr/codec.hpp"

using namespace quorvane::wqtr;
using Bar = WqtrData::Ohlcvc;

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
// kMax seeds the volume so that adding a size of 1 wraps it to kMin.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// ms_of_day, open, high, low, close, volume, count, price_type, date
Bar bar(int32_t price_type = 8, int32_t volume = 1000) {
    // The leading 5 is the contract id the delta state keys on; the field list above leaves it
    // out.
    return {5, 34200000, 100, 105, 99, 104, volume, 10, price_type, 20240102};
}

}  // namespace

TEST(WqtrBars, TradeUpdatesTheSeededBar) {
    struct Case {
        const char* what;
        Bar seed;
        int32_t price, size, price_type, date;
        Bar want;  // contract id, ms_of_day, open, high, low, close, volume, count, price_type,
                   // date
    };
    // The price type sets the scale: a type-7 trade on a type-8 bar divides by 10 (1055 gives
    // 105), type 9 multiplies (11 gives 110), and type 17 multiplies by 10^9, so 3 becomes
    // 3000000000, which wraps to -1294967296.
    const Case cases[] = {
        {"same price type",
         bar(),
         106,
         50,
         8,
         20240102,
         {5, 34200500, 100, 106, 99, 106, 1050, 11, 8, 20240102}},
        {"coarser trade type divides, truncating",
         bar(),
         1055,
         1,
         7,
         20240102,
         {5, 34200500, 100, 105, 99, 105, 1001, 11, 8, 20240102}},
        {"toward zero for negatives",
         bar(),
         -1055,
         1,
         7,
         20240102,
         {5, 34200500, 100, 105, -105, -105, 1001, 11, 8, 20240102}},
        {"finer trade type multiplies",
         bar(),
         11,
         1,
         9,
         20240102,
         {5, 34200500, 100, 110, 99, 110, 1001, 11, 8, 20240102}},
        {"ten places coarser counts as zero",
         bar(10),
         123,
         1,
         0,
         20240102,
         {5, 34200500, 100, 105, 0, 0, 1001, 11, 10, 20240102}},
        {"zero price",
         bar(),
         0,
         1,
         3,
         20240102,
         {5, 34200500, 100, 105, 0, 0, 1001, 11, 8, 20240102}},
        {"trade date not used",
         bar(),
         104,
         1,
         8,
         20240103,
         {5, 34200500, 100, 105, 99, 104, 1001, 11, 8, 20240102}},
        {"nine places finer wraps",
         bar(),
         3,
         1,
         17,
         20240102,
         {5, 34200500, 100, 105, -1294967296, -1294967296, 1001, 11, 8, 20240102}},
        {"ten places finer leaves prices, still counts",
         bar(),
         3,
         7,
         18,
         20240102,
         {5, 34200500, 100, 105, 99, 104, 1007, 11, 8, 20240102}},
        {"volume wraps",
         bar(8, kMax),
         104,
         1,
         8,
         20240102,
         {5, 34200500, 100, 105, 99, 104, kMin, 11, 8, 20240102}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OhlcvcAccumulator acc;
        acc.seed(c.seed);
        EXPECT_TRUE(acc.initialized);
        acc.process_trade(34200500, c.price, c.size, c.price_type, c.date);
        EXPECT_EQ(acc.bar, c.want);
    }
}

TEST(WqtrBars, DeltaStateKeepsOneBarPerContractUntilCleared) {
    DeltaState state;
    WqtrData::Trade trade{};
    trade.contract_id = 5;
    trade.ms_of_day = 34200500;
    trade.price = 106;
    trade.size = 50;
    trade.price_type = 8;
    EXPECT_FALSE(state.add_trade(trade));  // no server bar yet

    state.seed_bar(bar());
    // The trade of 106 for 50 raises high and close to 106, volume to 1050 and count to 11.
    EXPECT_EQ(state.add_trade(trade), (Bar{5, 34200500, 100, 106, 99, 106, 1050, 11, 8, 20240102}));
    trade.contract_id = 6;
    // Contract 6 has no seeded bar, so its trade is not taken.
    EXPECT_FALSE(state.add_trade(trade));

    // A new server bar discards what trades had added.
    state.seed_bar(bar());
    EXPECT_EQ(state.accumulator(5)->bar, bar());

    // After clear no contract keeps an accumulator, so contract 5's trade is refused again.
    state.clear();
    trade.contract_id = 5;
    EXPECT_FALSE(state.add_trade(trade));
    EXPECT_EQ(state.accumulator(5), nullptr);
}
