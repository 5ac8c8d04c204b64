/*
 * Builds server-side wire bytes. append_frame and frame_bytes put a length byte and a code byte
 * before a payload. NibbleWriter packs 4-bit codes two to a byte. encode_slots turns slot values
 * into that code, and TickEncoder feeds encode_slots with field differences it keeps for each code
 * and contract.
 */
#include "support/wqtr_tick_encoder.hpp"

namespace quorvane::testing {

void append_frame(std::vector<uint8_t>& out, wqtr::MessageCode code,
                  std::span<const uint8_t> payload) {
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.push_back(static_cast<uint8_t>(code));
    out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> frame_bytes(wqtr::MessageCode code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    out.reserve(2 + payload.size());
    append_frame(out, code, payload);
    return out;
}

void NibbleWriter::nibble(uint8_t n) {
    // high_ means the next nibble starts a new byte. It goes into the upper half of a fresh byte,
    // and the nibble after it is ORed into the lower half.
    if (high_) {
        bytes_.push_back(static_cast<uint8_t>(n << 4));
    } else {
        bytes_.back() |= n;
    }
    high_ = !high_;
}

void NibbleWriter::number(int64_t v, bool force_digit) {
    if (v < 0) nibble(0xE);
    // Subtracting from zero in unsigned arithmetic gives the magnitude even for the lowest
    // int64_t, whose signed negation would overflow.
    uint64_t mag = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    if (mag == 0) {
        if (force_digit) nibble(0);
        return;
    }
    // Twenty digits hold the largest 64-bit magnitude. Digits are gathered lowest first and
    // written highest first, so 305 goes out as the nibbles 3, 0, 5.
    uint8_t digits[20];
    int count = 0;
    for (; mag > 0; mag /= 10) digits[count++] = static_cast<uint8_t>(mag % 10);
    while (count > 0) nibble(digits[--count]);
}

std::vector<uint8_t> NibbleWriter::finish() {
    if (!high_) nibble(0xA);
    return std::move(bytes_);
}

std::vector<uint8_t> encode_slots(std::span<const int64_t> slots) {
    // last never falls below 0, so slot 0 is always written; force_digit makes it a 0 digit when
    // it is zero.
    size_t last = 0;
    for (size_t i = 1; i < slots.size(); ++i)
        if (slots[i] != 0) last = i;
    NibbleWriter w;
    for (size_t s = 0; s <= last;) {
        w.number(slots[s], s == 0);
        if (s == last) {
            w.nibble(0xD);
            break;
        }
        // Example: {9, 0, 0, 0, 0, 7} gives 9, 0xC, 7, 0xD. {9, 0, 3} gives 9, 0xB, 0xB, 3, 0xD
        // and the filler 0xA, because the empty slot 1 writes no digits.
        bool jump = s < 4 && last >= 5;
        for (size_t i = s + 1; jump && i <= 4; ++i) jump = slots[i] == 0;
        w.nibble(jump ? 0xC : 0xB);
        s = jump ? 5 : s + 1;
    }
    return w.finish();
}

std::vector<uint8_t> TickEncoder::encode(wqtr::MessageCode code, int32_t contract_id,
                                         std::span<const int32_t> fields) {
    // operator[] creates an empty history on a pair's first tick, so every field is then taken
    // against 0 and goes out absolute.
    std::vector<int32_t>& prev = previous_[{static_cast<uint8_t>(code), contract_id}];
    std::vector<int64_t> slots{contract_id};
    for (size_t i = 0; i < fields.size(); ++i) {
        const uint32_t base = i < prev.size() ? static_cast<uint32_t>(prev[i]) : 0;
        // The difference is taken in uint32_t so that it wraps instead of overflowing, then read
        // back as int32_t: going from 2147483647 to -2147483648 gives 1.
        slots.push_back(static_cast<int32_t>(static_cast<uint32_t>(fields[i]) - base));
    }
    // The history stores the new values along with their count. Fields beyond an earlier, shorter
    // tick are therefore encoded against 0.
    prev.assign(fields.begin(), fields.end());
    return encode_slots(slots);
}

}  // namespace quorvane::testing
