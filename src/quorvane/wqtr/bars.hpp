// A bar (open, high, low, close, volume, count) per contract kept current from the trades between
// the server's bars, so a consumer sees the bar without waiting for the server's next one.
#pragma once

#include <cstdint>

#include "quorvane/wqtr/events.hpp"

namespace quorvane::wqtr {

struct OhlcvcAccumulator {
    // The bar so far: prices in its `price_type`, `ms_of_day` the time of the latest update,
    // `count` the server's count plus one per trade added.
    WqtrData::Ohlcvc bar;
    bool initialized = false;

    // Takes over a server bar, discarding whatever trades had added.
    void seed(const WqtrData::Ohlcvc& server_bar) {
        bar = server_bar;
        initialized = true;
    }

    // Adds one trade: the price is brought into the bar's price type, volume and count grow
    // (wrapping), high, low and close follow the price; open, price type and date stay.
    void process_trade(int32_t ms_of_day, int32_t price, int32_t size, int32_t price_type,
                       int32_t date);

    friend bool operator==(const OhlcvcAccumulator&, const OhlcvcAccumulator&) = default;
};

}  // namespace quorvane::wqtr
