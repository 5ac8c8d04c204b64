// Tick records: one plain record per reply-table row. Prices stay raw integers with their price
// type; vxbe::price_to_f64 turns them into numbers.
#pragma once

#include <cstdint>
#include <string>

namespace vxbe {

// alignas(64) starts each record on a 64-byte boundary and rounds its size up to a multiple of 64.
// The sixteen int32 fields here fill exactly 64 bytes.
struct alignas(64) TradeTick {
    int32_t ms_of_day = 0;
    int32_t sequence = 0;
    int32_t ext_condition1 = 0;
    int32_t ext_condition2 = 0;
    int32_t ext_condition3 = 0;
    int32_t ext_condition4 = 0;
    int32_t condition = 0;
    int32_t size = 0;
    int32_t exchange = 0;
    // Raw price, read together with `price_type`: price_to_f64(12345, 8) divides by 10^2 and gives
    // 123.45.
    int32_t price = 0;
    int32_t condition_flags = 0;
    int32_t price_flags = 0;
    int32_t volume_type = 0;
    int32_t records_back = 0;
    int32_t price_type = 0;
    int32_t date = 0;
};

// Eleven int32 fields take 44 bytes, padded to 64 by the alignment.
struct alignas(64) QuoteTick {
    int32_t ms_of_day = 0;
    int32_t bid_size = 0;
    int32_t bid_exchange = 0;
    int32_t bid = 0;
    int32_t bid_condition = 0;
    int32_t ask_size = 0;
    int32_t ask_exchange = 0;
    int32_t ask = 0;
    int32_t ask_condition = 0;
    int32_t price_type = 0;
    int32_t date = 0;
};

// Thirty-six bytes of fields, padded to 64.
struct alignas(64) OhlcTick {
    int32_t ms_of_day = 0;
    int32_t open = 0;
    int32_t high = 0;
    int32_t low = 0;
    int32_t close = 0;
    int32_t volume = 0;
    int32_t count = 0;
    int32_t price_type = 0;
    int32_t date = 0;
};

// Eighteen int32 fields take 72 bytes, so the alignment rounds each record up to 128.
struct alignas(64) EodTick {
    int32_t ms_of_day = 0;
    int32_t ms_of_day2 = 0;
    int32_t open = 0;
    int32_t high = 0;
    int32_t low = 0;
    int32_t close = 0;
    int32_t volume = 0;
    int32_t count = 0;
    int32_t bid_size = 0;
    int32_t bid_exchange = 0;
    int32_t bid = 0;
    int32_t bid_condition = 0;
    int32_t ask_size = 0;
    int32_t ask_exchange = 0;
    int32_t ask = 0;
    int32_t ask_condition = 0;
    int32_t price_type = 0;
    int32_t date = 0;
};

// Sixteen bytes of fields in a 64-byte record.
struct alignas(64) PriceTick {
    int32_t ms_of_day = 0;
    int32_t price = 0;
    int32_t price_type = 0;
    int32_t date = 0;
};

// Four bytes of padding follow `ms_of_day` so the doubles sit on 8-byte boundaries.
struct alignas(64) IvTick {
    int32_t ms_of_day = 0;
    double implied_volatility = 0.0;
    double iv_error = 0.0;
    int32_t date = 0;
};

// This record holds twenty-two doubles: GreeksResult's fields without `value`, renamed `iv` to
// `implied_volatility`, plus `vera`, which GreeksResult lacks. With padding, the record is 192
// bytes, three 64-byte lines.
struct alignas(64) GreeksTick {
    int32_t ms_of_day = 0;
    double implied_volatility = 0.0;
    double delta = 0.0;
    double gamma = 0.0;
    double theta = 0.0;
    double vega = 0.0;
    double rho = 0.0;
    double iv_error = 0.0;
    double vanna = 0.0;
    double charm = 0.0;
    double vomma = 0.0;
    double veta = 0.0;
    double speed = 0.0;
    double zomma = 0.0;
    double color = 0.0;
    double ultima = 0.0;
    double d1 = 0.0;
    double d2 = 0.0;
    double dual_delta = 0.0;
    double dual_gamma = 0.0;
    double epsilon = 0.0;
    double lambda = 0.0;
    double vera = 0.0;
    int32_t date = 0;
};

// Fifty-six bytes with padding, rounded to 64.
struct alignas(64) MarketValueTick {
    int32_t ms_of_day = 0;
    int64_t market_cap = 0;
    int64_t shares_outstanding = 0;
    int64_t enterprise_value = 0;
    int64_t book_value = 0;
    int64_t free_float = 0;
    int32_t date = 0;
};

struct alignas(64) InterestRateTick {
    int32_t ms_of_day = 0;
    double rate = 0.0;
    int32_t date = 0;
};

// This record has no alignas, so it stays 12 bytes with 4-byte alignment.
struct OpenInterestTick {
    int32_t ms_of_day = 0;
    int32_t open_interest = 0;
    int32_t date = 0;
};

// This record has no alignas: its twenty-six int32 fields make it 104 bytes. It carries two
// price-type fields, `quote_price_type` and `price_type`.
struct TradeQuoteTick {
    int32_t ms_of_day = 0;
    int32_t sequence = 0;
    int32_t ext_condition1 = 0;
    int32_t ext_condition2 = 0;
    int32_t ext_condition3 = 0;
    int32_t ext_condition4 = 0;
    int32_t condition = 0;
    int32_t size = 0;
    int32_t exchange = 0;
    int32_t price = 0;
    int32_t condition_flags = 0;
    int32_t price_flags = 0;
    int32_t volume_type = 0;
    int32_t records_back = 0;
    int32_t quote_ms_of_day = 0;
    int32_t bid_size = 0;
    int32_t bid_exchange = 0;
    int32_t bid = 0;
    int32_t bid_condition = 0;
    int32_t ask_size = 0;
    int32_t ask_exchange = 0;
    int32_t ask = 0;
    int32_t ask_condition = 0;
    int32_t quote_price_type = 0;
    int32_t price_type = 0;
    int32_t date = 0;
};

// Twenty bytes of fields, padded to 64.
struct alignas(64) CalendarDay {
    int32_t date = 0;
    int32_t is_open = 0;
    int32_t open_time = 0;
    int32_t close_time = 0;
    int32_t status = 0;
};

// The strike is a raw integer like tick prices: price_to_f64(150000, 7) divides by 10^3 and gives
// 150.
struct OptionContract {
    std::string root;
    int32_t expiration = 0;
    int32_t strike = 0;
    int32_t right = 0;
    int32_t strike_price_type = 0;
};

}  // namespace vxbe
