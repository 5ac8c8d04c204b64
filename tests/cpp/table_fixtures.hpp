// Small helpers for reply-table tests: hex fixtures, tables written as literals, and a one-line
// dump of a decoded table for comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvane/decode/reply.hpp"

namespace quorvane::testing {

// "0a 01 61" -> the three bytes; blanks are ignored.
inline std::string from_hex(std::string_view hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i < hex.size(); ++i) {
        if (hex[i] == ' ') continue;
        out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
        ++i;
    }
    return out;
}

struct Null {
    int32_t value = 0;
};
// A cell as written in a test: absent, text, number, price, timestamp or null.
using Cell = std::variant<std::monostate, std::string, int64_t, decode::Price, decode::ZonedDateTime, Null>;

inline void push_cell(decode::DataTable& t, const Cell& c) {
    using decode::DataValue;
    switch (c.index()) {
        case 0: t.push_cell(DataValue()); break;
        case 1: t.push_text(std::get<1>(c)); break;
        case 2: t.push_cell(DataValue::number(std::get<2>(c))); break;
        case 3: t.push_cell(DataValue::price(std::get<3>(c))); break;
        case 4: t.push_cell(DataValue::timestamp(std::get<4>(c))); break;
        case 5: t.push_cell(DataValue::null_value(std::get<5>(c).value)); break;
    }
}

inline decode::DataTable make_table(std::vector<std::string> headers,
                                    const std::vector<std::vector<Cell>>& rows) {
    decode::DataTable t;
    t.headers() = std::move(headers);
    for (const auto& row : rows) {
        t.begin_row();
        for (const Cell& c : row) push_cell(t, c);
    }
    return t;
}

// headers=[a,b] rows=[[Number(5),None],[]]
inline std::string dump(const decode::DataTable& t) {
    std::string out = "headers=[";
    for (size_t i = 0; i < t.headers().size(); ++i) {
        if (i) out += ',';
        out += t.headers()[i];
    }
    out += "] rows=[";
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
