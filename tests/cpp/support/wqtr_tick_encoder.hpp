// The server side of the stream's wire, for round trips, benchmarks and fake servers: frames, and
// the tick codec, which writes numbers as 4-bit codes (digits, 0xE minus, 0xB next value, 0xC jump
// to slot 5, 0xD end) and every field as its difference from the previous tick of the same code and
// contract.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "quorvane/wqtr/message_code.hpp"

namespace quorvane::testing {

// Appends one frame to `out`: the payload's length, the message code, the payload.
void append_frame(std::vector<uint8_t>& out, wqtr::MessageCode code,
                  std::span<const uint8_t> payload);

// The bytes of one frame.
std::vector<uint8_t> frame_bytes(wqtr::MessageCode code, const std::vector<uint8_t>& payload = {});

class NibbleWriter {
public:
    void nibble(uint8_t n);
    // Minus sign and decimal digits; zero is written as no digits at all unless `force_digit`.
    void number(int64_t v, bool force_digit = false);
    // The bytes, an odd nibble count padded with the filler 0xA.
    std::vector<uint8_t> finish();

private:
    std::vector<uint8_t> bytes_;
    bool high_ = true;
};

// One tick payload from slot values (the contract id first). Values after the last non-zero one
// are left out; where slots up to 4 are all zero and a later one is not, 0xC jumps over them.
std::vector<uint8_t> encode_slots(std::span<const int64_t> slots);

// Delta coder mirroring `DeltaState`: the first tick of a (code, contract) pair absolute, later
// ones as 32-bit wrapping differences.
class TickEncoder {
public:
    std::vector<uint8_t> encode(wqtr::MessageCode code, int32_t contract_id,
                                std::span<const int32_t> fields);
    void clear() { previous_.clear(); }

private:
    std::map<std::pair<uint8_t, int32_t>, std::vector<int32_t>> previous_;
};

}  // namespace quorvane::testing
