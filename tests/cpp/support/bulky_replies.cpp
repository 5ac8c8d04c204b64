#include "support/bulky_replies.hpp"

#include <stdexcept>

#include "quorvane/decode/decompress.hpp"
#include "support/historical_fixtures.hpp"
#include "support/table_fixtures.hpp"
#include "support/zstd.hpp"

namespace quorvane::testing {
namespace {

constexpr size_t KiB = size_t{1} << 10;
constexpr size_t MiB = size_t{1} << 20;
constexpr size_t kRowsPerPayload = 150;

// What a message of the reply is: a payload of `payload_bytes` bytes holding kRowsPerPayload
// rows, `rows` copies of one row, or a payload of an unknown compression.
struct Part {
    size_t payload_bytes = 0;
    size_t rows = 0;
    bool bad = false;
};

Part payload(double mib) { return {.payload_bytes = static_cast<size_t>(mib * MiB)}; }
Part rows(size_t n) { return {.rows = n}; }
const Part kBad{.bad = true};

std::string message(const Part& part, size_t index, int64_t& next_row) {
    const auto headers = index == 0 ? kTradeHeaders : std::vector<std::string>{};
    std::string table;
    if (part.rows) {
        table = table_bytes(headers, Rows(part.rows, trade_row(next_row)));
        next_row += 1;
    } else {
        table = table_bytes(headers, trade_rows(next_row, kRowsPerPayload));
        next_row += static_cast<int64_t>(kRowsPerPayload);
        if (part.payload_bytes) table = padded_to(std::move(table), part.payload_bytes);
    }
    const decode::CompressionDescription compression{part.bad ? 7 : decode::kCompressionZstd, 1};
    return padded_to(response_bytes(zstd_compress(table, 1), compression), kBulkyWireBytes);
}

BulkyReply reply(std::string name, const std::vector<Part>& parts, std::string serial) {
    BulkyReply r{std::move(name), {}, std::move(serial)};
    int64_t next_row = 0;
    for (size_t i = 0; i < parts.size(); ++i) r.messages.push_back(message(parts[i], i, next_row));
    return r;
}

// The error of a payload past `limit` bytes, the bound of a reply of `replied` messages, or the
// message's own bound when 0.
std::string payload_over(size_t limit, size_t replied = 0) {
    return "Decompression failed: decompressed payload exceeds the limit of " +
           std::to_string(limit) + " bytes for a reply" +
           (replied ? " of " + std::to_string(replied * kBulkyWireBytes)
                    : " message of " + std::to_string(kBulkyWireBytes)) +
           " bytes";
}

std::string rows_over(size_t limit, size_t replied) {
    return "Protobuf decode failed: DataTable: more rows than the limit of " +
           std::to_string(limit) + " rows for a reply of " +
           std::to_string(replied * kBulkyWireBytes) + " bytes";
}

std::string rows_of(size_t n) { return std::to_string(n) + " rows"; }

}  // namespace

std::string padded_to(std::string message, size_t size) {
    // Field 15, length-delimited: a key byte, the length's varint, then zeros.
    for (size_t length_bytes = 1; length_bytes <= 5; ++length_bytes) {
        if (message.size() + 1 + length_bytes > size) break;
        const size_t filler = size - message.size() - 1 - length_bytes;
        std::string length;
        wire::put_varint(length, filler);
        if (length.size() != length_bytes) continue;
        return message + '\x7a' + length + std::string(filler, '\0');
    }
    throw std::invalid_argument("cannot pad a message of " + std::to_string(message.size()) +
                                " bytes to " + std::to_string(size));
}

const std::vector<BulkyReply>& bulky_replies() {
    // Bounds of a reply of 3, 4, 5 messages: 19, 20, 21 MiB and (for 3) 163 840 rows.
    static const std::vector<BulkyReply> replies = {
        reply("3 x 8.5 MiB", {payload(8.5), payload(8.5), payload(8.5)}, payload_over(19 * MiB, 3)),
        reply("4 x 6 MiB", std::vector<Part>(4, payload(6)), payload_over(20 * MiB, 4)),
        // Either of the last two may be decoded first: the fifth is the first past the bound.
        reply("6 x 4.5 MiB", std::vector<Part>(6, payload(4.5)), payload_over(21 * MiB, 5)),
        reply("payload 64 KiB past the bound",
              {payload(6), payload(6), {.payload_bytes = 7 * MiB + 64 * KiB}},
              payload_over(19 * MiB, 3)),
        reply("payload at the bound", {payload(6), payload(6), payload(7)}, rows_of(450)),
        reply("payload 64 KiB inside the bound",
              {payload(6), payload(6), {.payload_bytes = 7 * MiB - 64 * KiB}}, rows_of(450)),
        reply("3 x 1 MiB", {payload(1), payload(1), payload(1)}, rows_of(450)),
        reply("rows 1 past the bound", {rows(54614), rows(54613), rows(54614)},
              rows_over(163840, 3)),
        reply("rows at the bound", {rows(54614), rows(54613), rows(54613)}, rows_of(163840)),
        reply("rows 1 inside the bound", {rows(54613), rows(54613), rows(54613)}, rows_of(163839)),
        reply("the first message past its own bound",
              {{.payload_bytes = 17 * MiB + 1}, payload(1), payload(1)}, payload_over(17 * MiB)),
        // Decoded before the second is done, the third has room for its own bound, and fails
        // naming it; its turn holds it to what the reply leaves.
        reply("a message past its own bound after others near the reply's",
              {payload(1), payload(6), {.payload_bytes = 17 * MiB + 1}}, payload_over(19 * MiB, 3)),
        // A later message fails whatever its allowance: the one past the bound before it wins.
        reply("a bad message after one past the bound",
              {payload(8.5), payload(8.5), payload(8.5), kBad}, payload_over(19 * MiB, 3)),
        reply("a bad message after bulky ones that fit", {payload(6), payload(6), kBad},
              "Decompression failed: unknown compression algorithm: 7"),
        reply("a bad first message", {kBad, payload(8.5), payload(8.5), payload(8.5)},
              "Decompression failed: unknown compression algorithm: 7"),
    };
    return replies;
}

}  // namespace quorvane::testing
