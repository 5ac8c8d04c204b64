#include "quorvane/wqtr/bars.hpp"

#include <array>
#include <optional>

namespace quorvane::wqtr {
namespace {

constexpr std::array<int32_t, 10> kPow10 = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
};

int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The trade price in the bar's price type; nothing when the bar's type is finer by ten or more
// places, where the factor does not fit in 32 bits and no scaled value is meaningful.
std::optional<int32_t> rescale(int32_t price, int32_t from_type, int32_t to_type) {
    if (price == 0 || from_type == to_type) return price;
    const int64_t d = int64_t{to_type} - int64_t{from_type};
    if (d > 0) return d >= 10 ? 0 : price / kPow10[static_cast<size_t>(d)];
    if (-d >= 10) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(price) *
                                static_cast<uint32_t>(kPow10[static_cast<size_t>(-d)]));
}

}  // namespace

void OhlcvcAccumulator::process_trade(int32_t ms_of_day, int32_t price, int32_t size,
                                      int32_t price_type, int32_t /*date: the bar keeps its own*/) {
    bar.ms_of_day = ms_of_day;
    bar.volume = wrapping_add(bar.volume, size);
    bar.count = wrapping_add(bar.count, 1);
    // A price that cannot be expressed in the bar's price type still counts as a trade but
    // leaves the prices alone rather than entering a value off by ten or more decimal places.
    const std::optional<int32_t> scaled = rescale(price, price_type, bar.price_type);
    if (!scaled) return;
    if (*scaled > bar.high) bar.high = *scaled;
    if (*scaled < bar.low) bar.low = *scaled;
    bar.close = *scaled;
}

}  // namespace quorvane::wqtr
