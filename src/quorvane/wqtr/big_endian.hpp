// Big-endian integers inside payloads.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane::wqtr::be {

// Most significant byte first: 0x1234 appends 0x12, then 0x34.
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The cast to unsigned makes the shifts well defined for negatives; -1 appends four 0xFF bytes.
inline void put_i32(std::vector<uint8_t>& out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(u >> shift));
}

// The caller must ensure two readable bytes at p.
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The reverse of put_i32: bytes FF FF FF FE give -2.
inline int32_t get_i32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
                                uint32_t{p[3]});
}

}  // namespace quorvane::wqtr::be
