// Replies near their bounds (quorvane/decode/budget.hpp): messages of kBulkyWireBytes on the wire
// whose zstd payloads are brought to chosen sizes or hold chosen numbers of rows, each reply with
// its outcome when its messages are decoded one after the other.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorvane::testing {

// A message of this size may decompress to 17 MiB and 98 304 rows; a reply of n of them to
// (16 + n) MiB and 8 x 4096 x n + 65 536 rows in all.
inline constexpr size_t kBulkyWireBytes = 4096;

// `message` (a serialized protobuf message) with an unknown field appended, `size` bytes in all.
std::string padded_to(std::string message, size_t size);

struct BulkyReply {
    std::string name;
    std::vector<std::string> messages;
    // What decoding the messages one after the other gives: "<n> rows", or the error's text.
    std::string serial;
};

// Replies of 3, 4 and 6 bulky messages, totals of payload and of rows just inside, at and just
// past the reply's bound, a first message past its own, and bad messages after bulky ones. The
// rows are trades (kTradeHeaders in the first message), their ms_of_day never decreasing.
const std::vector<BulkyReply>& bulky_replies();

}  // namespace quorvane::testing
