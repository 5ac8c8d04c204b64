// The tick codec. A tick payload is a string of 4-bit codes writing decimal numbers: the contract
// id, then the kind's fields as differences from the previous tick of the same code and contract.
// `DeltaState` remembers those previous ticks and the bars derived from trades.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quorvane/wqtr/bars.hpp"
#include "quorvane/wqtr/events.hpp"
#include "quorvane/wqtr/flat_map.hpp"
#include "quorvane/wqtr/message_code.hpp"

namespace quorvane::wqtr {

inline constexpr size_t kMaxTickFields = 16;

// Fields after the contract id in a tick of `code`; 0 for codes that carry no tick.
constexpr size_t tick_field_count(MessageCode code) {
    switch (code) {
        case MessageCode::Quote: return 11;
        case MessageCode::Trade: return 16;
        case MessageCode::OpenInterest: return 3;
        case MessageCode::Ohlcvc: return 9;
        default: return 0;
    }
}

// A decoded tick: the contract id, then its fields as absolute values in the server's order.
// Only the first `tick_field_count(code)` fields are meaningful; the rest are 0.
struct Tick {
    std::array<int32_t, 1 + kMaxTickFields> values{};

    int32_t contract_id() const { return values[0]; }
    // Field i, counted from 0.
    int32_t field(size_t i) const { return values[1 + i]; }

    friend bool operator==(const Tick&, const Tick&) = default;
};

class DeltaState {
public:
    // The tick of a market-data frame. Nothing for an empty payload, for the 0xCE marker (which
    // sets the skip flag) and for a payload that stores no value; decoding itself never fails.
    std::optional<Tick> decode_tick(MessageCode code, std::span<const uint8_t> payload);

    // True when the last payload given to `decode_tick` was the 0xCE marker.
    bool skip() const { return skip_; }

    // At market open and close: the previous ticks, the bars and the skip flag are forgotten (and
    // their memory given back), so the next tick of every contract is absolute.
    void clear();
    // Heap bytes held for the previous ticks and the bars.
    size_t allocated_bytes() const;

    // Seeds the bar of the bar's contract, creating it if needed.
    void seed_bar(const WqtrData::Ohlcvc& bar);
    // Adds a trade to its contract's bar; the bar after the update, or nothing when no server bar
    // has seeded one.
    std::optional<WqtrData::Ohlcvc> add_trade(const WqtrData::Trade& trade);
    const OhlcvcAccumulator* accumulator(int32_t contract_id) const;

private:
    template <MessageCode Code>
    using History = FlatMap<std::array<int32_t, tick_field_count(Code)>>;

    // The previous tick of each contract, one map per kind so each keeps only its own fields.
    History<MessageCode::Quote> quotes_;
    History<MessageCode::Trade> trades_;
    History<MessageCode::OpenInterest> open_interest_;
    History<MessageCode::Ohlcvc> bars_;
    FlatMap<OhlcvcAccumulator> accumulators_;
    bool skip_ = false;
};

}  // namespace quorvane::wqtr
