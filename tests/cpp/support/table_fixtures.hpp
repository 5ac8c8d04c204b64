// Reply tables for tests, benchmarks and fuzz targets: hex fixtures, tables written as literals
// (in memory or as the bytes of the wire), and a one-line dump of a decoded table for comparisons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvane/decode/reply.hpp"

namespace quorvane::testing {

// "0a 01 61" -> the three bytes; blanks are ignored.
std::string from_hex(std::string_view hex);

struct Null {
    int32_t value = 0;
};
// A cell as written in a test: absent, text, number, price, timestamp or null.
using Cell =
    std::variant<std::monostate, std::string, int64_t, decode::Price, decode::ZonedDateTime, Null>;

void push_cell(decode::DataTable& t, const Cell& c);

decode::DataTable make_table(std::vector<std::string> headers,
                             const std::vector<std::vector<Cell>>& rows);

// The wire form of reply messages, written by hand so that tests control every byte.
namespace wire {

void put_varint(std::string& out, uint64_t v);
std::string varint_field(uint32_t field, uint64_t v);
// int32 and enum values go out sign-extended to 64 bits, as protobuf writes them.
std::string int32_field(uint32_t field, int32_t v);
std::string bytes_field(uint32_t field, std::string_view body);
// One DataValue; an absent cell is the empty message.
std::string cell(const Cell& c);

}  // namespace wire

// A serialized DataTable.
std::string table_bytes(const std::vector<std::string>& headers,
                        const std::vector<std::vector<Cell>>& rows);

// A serialized ResponseData carrying `payload`.
std::string response_bytes(std::string_view payload,
                           std::optional<decode::CompressionDescription> compression = {},
                           int32_t original_size = 0);

// headers=[a,b] rows=[[Number(5),None],[]]
std::string dump(const decode::DataTable& t);

}  // namespace quorvane::testing
