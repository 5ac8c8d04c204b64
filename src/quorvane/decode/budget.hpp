// What a historical reply may make the client allocate, relative to the bytes it arrived in. A
// server can send a few kilobytes that decompress to gigabytes, or rows of two bytes that each
// become a record of up to 256; these bounds turn such replies into errors before the memory is
// taken. Each reply message has its own bounds, from its size on the wire, and the reply as a
// whole has bounds from its total size (with the allowance counted once):
//
//   decompressed payload bytes <= kPayloadBytesPerWireByte x bytes received + kPayloadAllowance
//   table rows                 <= kRowsPerWireByte x bytes received + kRowAllowance
//
// Cells are bounded through the payload (a cell takes two payload bytes at least, and eight in
// the table), records through the rows (one record per row).
//
// The figures: real market-data tables compress 3-10x, at one row or less per byte received; the
// most compressible replies our tests and benchmarks serve (a thousand distinct rows repeated)
// come to about 170x, and to 1.4 rows per byte for 17 columns or 7 for 4 columns. The factors
// leave room above that; the allowances let small replies of any shape through. What a reply may
// then make the client hold is about 3.5 KB per byte received (rows: 8 x (a record of at most 256
// bytes + 8); cells: 128 x 8; the payload buffer: 256) plus the allowances, where a zstd frame
// alone can claim 32 000 payload bytes per byte.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace quorvane::decode {

inline constexpr size_t kPayloadBytesPerWireByte = 256;
inline constexpr size_t kPayloadAllowance = size_t{16} << 20;
inline constexpr size_t kRowsPerWireByte = 8;
inline constexpr size_t kRowAllowance = size_t{1} << 16;

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

// How much more of one kind (payload bytes, rows) a reply message may add, and the bound that
// figure comes from, for the error text.
struct Allowance {
    size_t left = kUnbounded;
    size_t limit = kUnbounded;
    size_t received = 0;       // bytes received that `limit` is derived from
    bool whole_reply = false;  // the reply's bound rather than the message's own

    // "the limit of 1000 bytes for a reply message of 4 bytes" (unit "bytes", "rows").
    std::string limit_text(std::string_view unit) const;

    friend bool operator==(const Allowance&, const Allowance&) = default;
};

struct MessageAllowances {
    Allowance payload;
    Allowance rows;

    // Whether a message whose payload came to `payload_bytes` and its table to `row_count` rows
    // fits: decoded within these allowances, it gives the same table.
    bool fit(size_t payload_bytes, size_t row_count) const {
        return payload_bytes <= payload.left && row_count <= rows.left;
    }

    friend bool operator==(const MessageAllowances&, const MessageAllowances&) = default;
};

// The running totals of one reply. Decoded one after the other (the serial decode), each message
// is admitted, decoded within what admit gave, and spends what it used.
//
// Decoded side by side, messages are received in stream order and settled in stream order: at
// its turn (every message before it settled) allowances() are exactly the serial ones. Before its
// turn a message is given least_allowances(): no more than the serial decode can give it, so that
// it allocates no more than its turn would allow and a success within them is the serial one.
class ReplyBudget {
public:
    // The allowances of the next message, `wire_bytes` long: the tighter of its own bounds and
    // what is left of the reply's.
    MessageAllowances admit(size_t wire_bytes) {
        return allowances(wire_bytes, receive(wire_bytes));
    }
    // Counts the next message, `wire_bytes` long, as received; the reply's bytes through it.
    size_t receive(size_t wire_bytes);
    // The allowances of a message of `wire_bytes` bytes that the reply had received `received`
    // bytes through, given what has been spent so far.
    MessageAllowances allowances(size_t wire_bytes, size_t received) const;
    // What a message used.
    void spend(size_t payload_bytes, size_t rows);

    // The least the serial decode can allow a message of `wire_bytes` bytes that the reply had
    // received `received` bytes through, whatever the messages before it spend: what its bytes add
    // to the reply's bounds. The messages before it can have spent no more than the reply's bounds
    // through them, and its own bounds are no tighter than that.
    static MessageAllowances least_allowances(size_t wire_bytes, size_t received);

private:
    size_t received_ = 0;
    size_t payload_bytes_ = 0;
    size_t rows_ = 0;
};

}  // namespace quorvane::decode
