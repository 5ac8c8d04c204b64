// Our reply decoder against bytes written by libprotobuf itself: random tables are encoded through
// the code protoc generates from the tests' reply schema (tests/fakes/reply_messages.proto, which
// the fakes' probe compiles too) and must decode to exactly the table that was encoded.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"
#include "reply_messages.pb.h"
#include "support/table_fixtures.hpp"
#include "support/zstd.hpp"

using namespace quorvane::decode;
using quorvane::testing::Cell;
using quorvane::testing::dump;
using quorvane::testing::Null;

namespace {

// Writes one Cell into a DataValue by the variant's alternative index. Index 0 (monostate) sets no
// field, so the value goes out with its oneof left empty.
void set_cell(reply_schema::DataValue& value, const Cell& c) {
    switch (c.index()) {
        case 0: break;
        case 1: value.set_text(std::get<1>(c)); break;
        case 2: value.set_number(std::get<2>(c)); break;
        case 3: {
            reply_schema::Price* p = value.mutable_price();
            p->set_value(std::get<3>(c).value);
            p->set_type(std::get<3>(c).type);
            break;
        }
        case 4: {
            reply_schema::ZonedDateTime* t = value.mutable_timestamp();
            t->set_epoch_ms(std::get<4>(c).epoch_ms);
            // The enums are open: values the schema does not name go out as they are.
            t->set_zone(static_cast<reply_schema::Zone>(std::get<4>(c).zone));
            break;
        }
        case 5:
            value.set_null_value(static_cast<reply_schema::NullValue>(std::get<5>(c).value));
            break;
    }
}

// Each row becomes one DataValueList, with cells appended in order. Rows may have different
// lengths or be empty, and headers may number zero.
std::string encode_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<Cell>>& rows) {
    reply_schema::DataTable table;
    for (const std::string& h : headers) table.add_headers(h);
    for (const auto& row : rows) {
        reply_schema::DataValueList* list = table.add_data_table();
        for (const Cell& c : row) set_cell(*list->add_values(), c);
    }
    return table.SerializeAsString();
}

// Random text of 0..12 code points from one- to four-byte UTF-8 sequences.
std::string random_text(std::mt19937_64& rng) {
    static const char* const pieces[] = {
        "a", "Z", "0", " ", "\"", "é", "€", "𝄞", "\xf4\x8f\xbf\xbf"};
    std::string s;
    // rng() % 13 picks 0 to 12 pieces. Each piece is one code point, so a string runs from 0 up to
    // 48 bytes.
    for (size_t n = rng() % 13; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
}

Cell random_cell(std::mt19937_64& rng) {
    switch (rng() % 6) {
        case 0: return std::monostate{};
        case 1: return random_text(rng);
        // The shift is 0 to 63 bits. A shift of 63 leaves 0 or 1, and a shift of 0 keeps all 64
        // bits, which come out negative in int64 when the top bit is set.
        case 2: return static_cast<int64_t>(rng() >> (rng() % 64));  // every magnitude, both signs
        case 3: {
            // One draw in four keeps a full random value truncated to 32 bits. The rest wrap rng()
            // % 25 - 3 to the range -3 to 21.
            const auto type = static_cast<int32_t>(rng() % 4 == 0 ? rng() : rng() % 25 - 3);
            return Price{static_cast<int32_t>(rng()), type};
        }
        case 4: {
            // Each comparison draws afresh. One in four zones is a random 32-bit value; otherwise
            // it is 7 when the next draw % 3 is 2, and 0 or 1 in the remaining cases.
            const auto zone = static_cast<int32_t>(rng() % 4 == 0   ? rng()
                                                   : rng() % 3 == 2 ? 7
                                                                    : rng() % 2);
            return ZonedDateTime{rng() >> (rng() % 64), zone};
        }
        // rng() % 2 * 3 gives only 0 or 3.
        default: return Null{static_cast<int32_t>(rng() % 2 * 3)};
    }
}

}  // namespace

TEST(ReplyRoundTrip, RandomTablesDecodeExactly) {
    // The fixed seed makes every run encode the same 200 tables, so a failing round number
    // reproduces.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> headers;
        for (size_t n = rng() % 6; n > 0; --n) headers.push_back(random_text(rng));
        // There are 0 to 39 rows of 0 to 19 cells each, so empty tables and empty rows are
        // covered.
        std::vector<std::vector<Cell>> rows(rng() % 40);
        for (auto& row : rows)
            for (size_t n = rng() % 20; n > 0; --n) row.push_back(random_cell(rng));

        auto decoded = decode_table(encode_table(headers, rows));
        // ASSERT ends the test at the first decode failure and prints its error. A mismatch in the
        // dumps only fails that round.
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(dump(*decoded), dump(quorvane::testing::make_table(headers, rows)))
            << "round " << round;
    }
}

TEST(ReplyRoundTrip, CompressedResponseThroughTheWholePath) {
    std::mt19937_64 rng(7);
    // 5000 rows of 8 cells give a table large enough that the zstd frame is worth its name.
    std::vector<std::vector<Cell>> rows(5000);
    for (auto& row : rows)
        for (int i = 0; i < 8; ++i) row.push_back(random_cell(rng));
    const std::string table = encode_table({"a", "b"}, rows);
    reply_schema::ResponseData msg;
    msg.set_compressed_data(quorvane::testing::zstd_compress(table, 3));
    msg.mutable_compression_description()->set_algo(1);
    msg.mutable_compression_description()->set_level(3);
    // original_size is the uncompressed table length, narrowed to int32.
    msg.set_original_size(static_cast<int32_t>(table.size()));

    // Decoding takes two steps: the envelope is parsed into a chunk carrying its compression
    // description, and decode_data_table then yields the table from that chunk.
    auto chunk = decode_response_data(msg.SerializeAsString());
    ASSERT_TRUE(chunk) << chunk.error().to_string();
    EXPECT_EQ(chunk->compression_description->level, 3);
    auto decoded = decode_data_table(*chunk);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(dump(*decoded), dump(quorvane::testing::make_table({"a", "b"}, rows)));
}
