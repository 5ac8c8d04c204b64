#include "quorvane/wqtr/codec.hpp"

#include <algorithm>
#include <limits>

namespace quorvane::wqtr {
namespace {

constexpr uint8_t kSkipMarker = 0xCE;
constexpr size_t kMaxDigits = 10;
constexpr size_t kJumpTarget = 5;

enum Nibble : uint8_t { kStore = 0xB, kJump = 0xC, kEnd = 0xD, kMinus = 0xE };

int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Reads the nibbles of `payload` into slots 0..n of `slots` (slot 0 the contract id) and returns
// the slot the next value would go to: one past the last value stored, 0 when none was. Digits
// make up a value (the first ten count; it saturates to 32 bits), 0xE makes it negative, 0xA and
// 0xF are fillers; 0xB ends a value, 0xC ends it and continues at slot 5, 0xD ends it and the
// tick; a value pending at the end of the payload is stored. Values past slot n are dropped.
size_t read_slots(std::span<const uint8_t> payload, size_t n,
                  std::array<int32_t, kMaxTickFields + 1>& slots) {
    size_t next = 0;
    uint64_t number = 0;
    size_t digits = 0;
    bool negative = false;

    const auto store = [&] {
        const int64_t v = negative ? -static_cast<int64_t>(number) : static_cast<int64_t>(number);
        if (next <= n) {
            slots[next] = static_cast<int32_t>(std::clamp<int64_t>(
                v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
        }
        ++next;
        number = 0;
        digits = 0;
        negative = false;
    };
    // False once the tick has ended.
    const auto feed = [&](uint8_t nibble) {
        if (nibble <= 9) {
            if (digits < kMaxDigits) {
                number = number * 10 + nibble;
                ++digits;
            }
            return true;
        }
        if (nibble == kStore) {  // by far the most common end of a value
            store();
            return true;
        }
        switch (nibble) {
            case kJump:
                // Slots 1 to 4 are only ever written before the first jump, so the slots a jump
                // passes over have not been written and are still 0.
                store();
                next = kJumpTarget;
                break;
            case kEnd: store(); return false;
            case kMinus: negative = true; break;
            default: break;  // 0xA and 0xF are fillers
        }
        return true;
    };

    for (const uint8_t byte : payload) {
        if (!feed(byte >> 4) || !feed(byte & 0x0F)) return next;
    }
    if (digits > 0 || negative) store();
    return next;
}

// Turns the `reached` decoded fields of `tick` into absolute values against the contract's
// previous tick of the kind (the other fields carry over) and stores the result as the next one.
template <size_t N>
void apply_history(FlatMap<std::array<int32_t, N>>& history, size_t reached, Tick& tick) {
    auto [previous, first] = history.find_or_insert(tick.contract_id());
    for (size_t i = 0; i < N; ++i) {
        int32_t& field = tick.values[1 + i];
        if (!first) field = i < reached ? wrapping_add(field, previous[i]) : previous[i];
        previous[i] = field;
    }
}

}  // namespace

std::optional<Tick> DeltaState::decode_tick(MessageCode code, std::span<const uint8_t> payload) {
    skip_ = false;
    if (payload.empty()) return std::nullopt;
    if (payload[0] == kSkipMarker) {
        skip_ = true;
        return std::nullopt;
    }
    const size_t n = tick_field_count(code);
    Tick tick;
    const size_t next = read_slots(payload, n, tick.values);
    if (next == 0) return std::nullopt;

    // Values reached (jumped-over slots included) are deltas; the fields after the last one are
    // carried from the previous tick unchanged.
    const size_t reached = next - 1;
    switch (code) {
        case MessageCode::Quote: apply_history(quotes_, reached, tick); break;
        case MessageCode::Trade: apply_history(trades_, reached, tick); break;
        case MessageCode::OpenInterest: apply_history(open_interest_, reached, tick); break;
        case MessageCode::Ohlcvc: apply_history(bars_, reached, tick); break;
        default: break;  // no fields, nothing to carry
    }
    return tick;
}

void DeltaState::clear() {
    quotes_.clear();
    trades_.clear();
    open_interest_.clear();
    bars_.clear();
    accumulators_.clear();
    skip_ = false;
}

size_t DeltaState::allocated_bytes() const {
    return quotes_.allocated_bytes() + trades_.allocated_bytes() +
           open_interest_.allocated_bytes() + bars_.allocated_bytes() +
           accumulators_.allocated_bytes();
}

void DeltaState::seed_bar(const WqtrData::Ohlcvc& bar) {
    accumulators_.find_or_insert(bar.contract_id).value.seed(bar);
}

std::optional<WqtrData::Ohlcvc> DeltaState::add_trade(const WqtrData::Trade& trade) {
    OhlcvcAccumulator* acc = accumulators_.find(trade.contract_id);
    if (acc == nullptr || !acc->initialized) return std::nullopt;
    acc->process_trade(trade.ms_of_day, trade.price, trade.size, trade.price_type, trade.date);
    return acc->bar;
}

const OhlcvcAccumulator* DeltaState::accumulator(int32_t contract_id) const {
    return accumulators_.find(contract_id);
}

}  // namespace quorvane::wqtr
