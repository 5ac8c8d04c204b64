/*
 * Builds reply tables for tests from the same Cell literals in two forms: make_table fills a
 * DataTable in memory through push_cell, while table_bytes and response_bytes write protobuf wire
 * bytes by hand through the wire helpers. from_hex turns spaced hex text into bytes, and dump
 * writes a decoded table on one line for comparisons.
 */
#include "support/table_fixtures.hpp"

namespace quorvane::testing {

std::string from_hex(std::string_view hex) {
    // Digits map directly; OR-ing 0x20 lowercases a letter, so 'A' and 'a' both give 10. Example:
    // "0a" gives the byte 0x0a.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i < hex.size(); ++i) {
        // Blanks are skipped one at a time; each pair of hex digits uses two characters, with i
        // advanced once here and once by the loop.
        if (hex[i] == ' ') continue;
        out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
        ++i;
    }
    return out;
}

void push_cell(decode::DataTable& t, const Cell& c) {
    using decode::DataValue;
    // The case numbers follow the order of the Cell variant: absent, text, number, price,
    // timestamp, null.
    switch (c.index()) {
        // An absent cell is pushed as a default DataValue.
        case 0: t.push_cell(DataValue()); break;
        case 1: t.push_text(std::get<1>(c)); break;
        case 2: t.push_cell(DataValue::number(std::get<2>(c))); break;
        case 3: t.push_cell(DataValue::price(std::get<3>(c))); break;
        case 4: t.push_cell(DataValue::timestamp(std::get<4>(c))); break;
        case 5: t.push_cell(DataValue::null_value(std::get<5>(c).value)); break;
    }
}

decode::DataTable make_table(std::vector<std::string> headers,
                             const std::vector<std::vector<Cell>>& rows) {
    decode::DataTable t;
    t.headers() = std::move(headers);
    for (const auto& row : rows) {
        // The row is begun before its cells, so a row with no cells still counts as a row.
        t.begin_row();
        for (const Cell& c : row) push_cell(t, c);
    }
    return t;
}

namespace wire {

void put_varint(std::string& out, uint64_t v) {
    // Low seven bits first, with the high bit set while more follow. Example: 300 gives 0xAC, then
    // 0x02.
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    out += static_cast<char>(v);
}

std::string varint_field(uint32_t field, uint64_t v) {
    std::string out;
    // A tag is the field number shifted by three, with wire type 0 (varint) in the low bits.
    // Example: field 2 gives 0x10.
    put_varint(out, uint64_t{field} << 3);
    put_varint(out, v);
    return out;
}

std::string int32_field(uint32_t field, int32_t v) {
    // The value goes through int64 so that a negative one sign-extends. Example: -1 is written as
    // nine 0xFF bytes and then 0x01.
    return varint_field(field, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

std::string bytes_field(uint32_t field, std::string_view body) {
    std::string out;
    // Wire type 2 marks a length-delimited field. Example: field 1 with "a" gives 0a 01 61.
    put_varint(out, uint64_t{field} << 3 | 2);
    put_varint(out, body.size());
    out.append(body);
    return out;
}

std::string cell(const Cell& c) {
    // The field numbers follow the variant: text 1, number 2, price 3, timestamp 4, null 5. An
    // absent cell reaches default and writes nothing.
    switch (c.index()) {
        case 1: return bytes_field(1, std::get<1>(c));
        case 2: return varint_field(2, static_cast<uint64_t>(std::get<2>(c)));
        case 3: {
            const decode::Price p = std::get<3>(c);
            // A price is a nested message with its value in field 1 and its type in field 2.
            return bytes_field(3, int32_field(1, p.value) + int32_field(2, p.type));
        }
        case 4: {
            const decode::ZonedDateTime t = std::get<4>(c);
            return bytes_field(4, varint_field(1, t.epoch_ms) + int32_field(2, t.zone));
        }
        // A null is a plain varint in field 5 and not a nested message.
        case 5: return int32_field(5, std::get<5>(c).value);
        default: return {};
    }
}

}  // namespace wire

std::string table_bytes(const std::vector<std::string>& headers,
                        const std::vector<std::vector<Cell>>& rows) {
    std::string out;
    // Headers are written as repeated field 1, and each row as field 2, whose cells are in turn
    // repeated field 1.
    for (const std::string& h : headers) out += wire::bytes_field(1, h);
    for (const auto& row : rows) {
        std::string values;
        // Each cell is length-prefixed, so an absent cell still takes two bytes: 0a 00.
        for (const Cell& c : row) values += wire::bytes_field(1, wire::cell(c));
        out += wire::bytes_field(2, values);
    }
    return out;
}

std::string response_bytes(std::string_view payload,
                           std::optional<decode::CompressionDescription> compression,
                           int32_t original_size) {
    std::string out = wire::bytes_field(1, payload);
    // The compression description is written only when one is given; with nullopt the field is
    // left out.
    if (compression)
        out += wire::bytes_field(
            2, wire::int32_field(1, compression->algo) + wire::int32_field(2, compression->level));
    // An original_size of 0 is left out of the bytes and is not written as a zero.
    if (original_size != 0) out += wire::int32_field(3, original_size);
    return out;
}

std::string dump(const decode::DataTable& t) {
    std::string out = "headers=[";
    for (size_t i = 0; i < t.headers().size(); ++i) {
        if (i) out += ',';
        out += t.headers()[i];
    }
    out += "] rows=[";
    // Rows are separated by commas, and describe_cell gives the text of each cell in a row.
    for (size_t r = 0; r < t.row_count(); ++r) {
        const decode::Row row = t.row(r);
        out += r ? ",[" : "[";
        for (size_t i = 0; i < row.size(); ++i) {
            if (i) out += ',';
            out += decode::describe_cell(row, row.cell(i));
        }
        out += "]";
    }
    return out + "]";
}

}  // namespace quorvane::testing
