// The reply decoder against hand-written wire bytes: each decoding rule, and each failure with the
// message/field path its text names.
#include <gtest/gtest.h>

#include <string>

#include "quorvane/decode/reply_decoder.hpp"
#include "support/table_fixtures.hpp"

using namespace quorvane::decode;
using quorvane::ErrorKind;
using quorvane::testing::dump;
using quorvane::testing::from_hex;

namespace {

struct TableCase {
    const char* name;
    const char* hex;
    const char* want;  // dump of the table, or the failure text
};

std::string decode_or_error(const char* hex) {
    auto t = decode_table(from_hex(hex));
    if (!t) {
        // A failure of any other kind is still reported, but its message is returned anyway, so
        // the caller's comparison also runs and shows the text.
        EXPECT_EQ(t.error().kind(), ErrorKind::Decode);
        return t.error().message();
    }
    return dump(*t);
}

// Joins the hex text n times with no separator, so repeat("4b", 3) gives "4b4b4b"; from_hex
// receives that run as it stands.
std::string repeat(const char* hex, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += hex;
    return out;
}

// A one-byte key followed by the length-prefixed body.
std::string length_delimited(uint8_t key, const std::string& body) {
    // The key is written as a single byte, which can hold only the keys of field numbers 1 to 15;
    // the callers here pass 0x0a and 0x12.
    std::string out(1, static_cast<char>(key));
    size_t n = body.size();
    // Emits the length as a varint, seven bits at a time from the lowest, with the top bit set on
    // every byte but the last. For a 300-byte body: 300 & 0x7f is 0x2c, so 0xac is written; then n
    // is 2, below 0x80, so the loop stops.
    for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    // The last group has its top bit clear, which ends the varint; a body shorter than 128 bytes
    // gets just this one length byte.
    out += static_cast<char>(n);
    return out + body;
}

}  // namespace

// Each case decodes a whole buffer into a fresh table and compares the dump. The cases cover
// headers, rows and cells, how repeated members replace or merge, varint edges at the tenth byte,
// UTF-8, and skipping unknown fields.
TEST(ReplyDecoder, TableRules) {
    const TableCase cases[] = {
        {"empty buffer", "", "headers=[] rows=[]"},
        {"headers in order, empty one kept", "0a 01 61 0a 00 0a 01 62", "headers=[a,,b] rows=[]"},
        {"empty row", "12 00", "headers=[] rows=[[]]"},
        {"cell without member is absent", "12 02 0a 00", "headers=[] rows=[[None]]"},
        {"header after rows", "12 00 0a 01 61 12 00", "headers=[a] rows=[[],[]]"},
        {"later member replaces", "12 07 0a 05 10 05 0a 01 78", "headers=[] rows=[[Text(\"x\")]]"},
        {"text then number", "12 07 0a 05 0a 01 78 10 05", "headers=[] rows=[[Number(5)]]"},
        {"same text member again", "12 08 0a 06 0a 01 78 0a 01 79",
         "headers=[] rows=[[Text(\"y\")]]"},
        {"price occurrences merge", "12 0a 0a 08 1a 02 08 05 1a 02 10 08",
         "headers=[] rows=[[Price(value: 5, type: 8)]]"},
        {"price after another member starts afresh", "12 0c 0a 0a 1a 02 08 05 10 07 1a 02 10 08",
         "headers=[] rows=[[Price(value: 0, type: 8)]]"},
        {"price scalar last value", "12 08 0a 06 1a 04 08 01 08 02",
         "headers=[] rows=[[Price(value: 2, type: 0)]]"},
        {"timestamp merges, unnamed zone kept", "12 0a 0a 08 22 02 08 01 22 02 10 07",
         "headers=[] rows=[[Timestamp(epoch_ms: 1, zone: 7)]]"},
        {"zone names", "12 0c 0a 04 22 02 10 00 0a 04 22 02 10 01",
         "headers=[] rows=[[Timestamp(epoch_ms: 0, zone: NewYork),Timestamp(epoch_ms: 0, zone: "
         "Utc)]]"},
        {"null values", "12 08 0a 02 28 00 0a 02 28 03",
         "headers=[] rows=[[NullValue(NullValue),NullValue(3)]]"},
        {"number zero is present", "12 04 0a 02 10 00", "headers=[] rows=[[Number(0)]]"},
        {"negative number", "12 0d 0a 0b 10 ff ff ff ff ff ff ff ff ff 01",
         "headers=[] rows=[[Number(-1)]]"},
        {"tenth byte keeps only its lowest bit", "12 0d 0a 0b 10 ff ff ff ff ff ff ff ff ff 02",
         "headers=[] rows=[[Number(9223372036854775807)]]"},
        {"tenth byte of 0x7f", "12 0d 0a 0b 10 80 80 80 80 80 80 80 80 80 7f",
         "headers=[] rows=[[Number(-9223372036854775808)]]"},
        {"tenth byte above 1 in a price", "12 0f 0a 0d 1a 0b 08 85 80 80 80 80 80 80 80 80 7e",
         "headers=[] rows=[[Price(value: 5, type: 0)]]"},
        {"largest epoch", "12 0f 0a 0d 22 0b 08 ff ff ff ff ff ff ff ff ff 01",
         "headers=[] rows=[[Timestamp(epoch_ms: 18446744073709551615, zone: NewYork)]]"},
        {"int32 keeps the low 32 bits", "12 0a 0a 08 1a 06 08 85 80 80 80 10",
         "headers=[] rows=[[Price(value: 5, type: 0)]]"},
        {"negative int32", "12 11 0a 0f 1a 0d 10 fd ff ff ff ff ff ff ff ff 01 08 00",
         "headers=[] rows=[[Price(value: 0, type: -3)]]"},
        {"multi-byte UTF-8", "0a 02 c3 a9 0a 03 e2 82 ac 0a 04 f0 9d 84 9e 0a 04 f4 8f bf bf",
         "headers=[é,€,𝄞,\xf4\x8f\xbf\xbf] rows=[]"},
        {"unknown fields of every wire type skipped",
         "48 01 49 01 02 03 04 05 06 07 08 4d 01 02 03 04 4a 01 00 4b 08 01 4c 4b 53 54 4c 0a 01 "
         "61",
         "headers=[a] rows=[]"},
        {"unknown fields inside row, cell and price", "12 0c 10 01 0a 08 30 01 1a 04 18 01 08 09",
         "headers=[] rows=[[Price(value: 9, type: 0)]]"},
    };
    // The case name is attached to a mismatch, so a failing rule can be told apart from the others
    // in the list.
    for (const TableCase& c : cases) EXPECT_EQ(decode_or_error(c.hex), c.want) << c.name;
}

TEST(ReplyDecoder, TableFailures) {
    // The path prefix that every failure inside a cell's value carries. Error texts name each
    // enclosing message and field, outermost first.
    const std::string cell = "DataTable.data_table: DataValueList.values: DataValue.data_type: ";
    const std::string utf8 = "invalid string value: data is not UTF-8 encoded";
    // A local struct, because want must be a std::string: the shared prefixes above are
    // concatenated into it, which a const char* could not hold.
    const struct {
        const char* name;
        const char* hex;
        std::string want;
    } cases[] = {
        {"header not UTF-8", "0a 01 ff", "DataTable.headers: " + utf8},
        {"header with surrogate", "0a 03 ed a0 80", "DataTable.headers: " + utf8},
        {"header above U+10FFFF", "0a 04 f4 90 80 80", "DataTable.headers: " + utf8},
        {"overlong two bytes", "0a 02 c0 80", "DataTable.headers: " + utf8},
        {"overlong three bytes", "0a 03 e0 80 80", "DataTable.headers: " + utf8},
        {"overlong four bytes", "0a 04 f0 80 80 80", "DataTable.headers: " + utf8},
        {"cut sequence", "0a 01 c3", "DataTable.headers: " + utf8},
        {"lone continuation byte", "0a 01 80", "DataTable.headers: " + utf8},
        {"text cell not UTF-8", "12 06 0a 04 0a 02 c0 80", cell + utf8},
        {"headers as varint", "08 01",
         "DataTable.headers: invalid wire type: Varint (expected LengthDelimited)"},
        {"headers as group", "0b",
         "DataTable.headers: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"rows as varint", "10 01",
         "DataTable.data_table: invalid wire type: Varint (expected LengthDelimited)"},
        {"price type as bytes", "12 06 0a 04 1a 02 12 00",
         cell + "Price.type: invalid wire type: LengthDelimited (expected Varint)"},
        {"number as fixed64", "12 0b 0a 09 11 00 00 00 00 00 00 00 00",
         cell + "invalid wire type: SixtyFourBit (expected Varint)"},
        {"zone as fixed32", "12 09 0a 07 22 05 15 00 00 00 00",
         cell + "ZonedDateTime.zone: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"wire type 6", "0e", "DataTable: invalid wire type value: 6"},
        {"wire type 7 in a cell", "12 04 0a 02 0f 00",
         "DataTable.data_table: DataValueList.values: DataValue: invalid wire type value: 7"},
        {"field number 0", "00", "DataTable: invalid field number: 0"},
        {"field number 0 length-delimited", "02 00", "DataTable: invalid field number: 0"},
        {"key above 32 bits", "88 80 80 80 10", "DataTable: invalid key value: 4294967304"},
        {"varint of eleven bytes", "12 0e 0a 0c 10 ff ff ff ff ff ff ff ff ff ff 01",
         cell + "invalid varint"},
        {"length past the end", "0a 05 61", "DataTable.headers: buffer underflow"},
        {"cut length", "12 80", "DataTable.data_table: buffer underflow"},
        {"cut varint at the end", "12 04 0a 02 10 80", cell + "buffer underflow"},
        {"cell overruns its row", "12 03 0a 05 10 0a 00",
         "DataTable.data_table: DataValueList.values: delimited length exceeded"},
        {"price content overruns its length", "12 07 0a 05 1a 01 08 10 05",
         cell + "Price.value: delimited length exceeded"},
        {"end group without start", "4c", "DataTable: unexpected end group tag"},
        {"end group of another field", "4b 54", "DataTable: unexpected end group tag"},
        {"group never ended", "4b 08 01", "DataTable: buffer underflow"},
        {"fixed64 cut", "49 00 00", "DataTable: buffer underflow"},
        {"bad row after good rows", "12 02 0a 00 12 02 0a 00 12 01 0e",
         "DataTable.data_table: DataValueList: invalid wire type value: 6"},
    };
    // Each failure must also be of kind Decode, which decode_or_error checks before it returns the
    // message.
    for (const auto& c : cases) EXPECT_EQ(decode_or_error(c.hex), c.want) << c.name;
}

TEST(ReplyDecoder, NestingLimit) {
    // Groups in unknown fields nest; a hundred levels are accepted, one more is not.
    EXPECT_EQ(decode_or_error(repeat("4b", 100).append(repeat("4c", 100)).c_str()),
              "headers=[] rows=[]");
    // One group past the hundred already allowed at the top level gives the depth error at the
    // table level, with no field path.
    EXPECT_EQ(decode_or_error(repeat("4b", 101).append(repeat("4c", 101)).c_str()),
              "DataTable: recursion limit reached");
    // The limit counts from the top: inside a cell (depth 2) two groups fewer fit.
    auto in_cell = [](int groups) {
        // 0x33 and 0x34 are the start-group and end-group keys for field number 6, which DataValue
        // does not use here, so they are skipped as unknown, nested groups long.
        const std::string cell = from_hex(repeat("33", groups) + repeat("34", groups));  // field 6
        // The groups sit inside a cell (key 0x0a) inside a row (key 0x12), which is two levels
        // below the table.
        return length_delimited(0x12, length_delimited(0x0a, cell));
    };
    // Two levels are used up by the row and the cell, so 98 groups fit where 100 fit at the top,
    // and 99 must fail.
    EXPECT_TRUE(decode_table(in_cell(98)));
    auto t = decode_table(in_cell(99));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(),
              "DataTable.data_table: DataValueList.values: DataValue: recursion limit reached");
}

// Checks that append_table commits nothing of a chunk that fails partway, even when its earlier
// header and row were valid.
TEST(ReplyDecoder, FailedAppendLeavesTableAlone) {
    DataTable t;
    ASSERT_TRUE(append_table(from_hex("0a 01 61 12 04 0a 02 10 05"), t));
    // The dump taken before the failing append is the reference; the table must match it
    // afterwards.
    const std::string before = dump(t);
    // A valid header and row first, then a broken one: nothing of this chunk may remain.
    auto r = append_table(from_hex("0a 01 62 12 04 0a 02 10 06 12 03 0a 01 ff"), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(dump(t), before);

    // A table with no headers yet must not take the failing chunk's header either.
    DataTable empty;
    ASSERT_FALSE(append_table(from_hex("0a 01 62 12 04 0a 02 0a 00 0a 01 ff"), empty));
    EXPECT_EQ(dump(empty), "headers=[] rows=[]");
}

// The first chunk that carries headers sets them, even after rows have arrived. Headers from later
// chunks are dropped, and rows keep arrival order across chunks.
TEST(ReplyDecoder, AppendKeepsFirstHeadersAndRowOrder) {
    DataTable t;
    ASSERT_TRUE(append_table(from_hex("12 05 0a 03 0a 01 78"), t));  // rows, no headers
    ASSERT_TRUE(append_table(from_hex("0a 01 61 12 05 0a 03 0a 01 79"), t));
    // The table already has headers "a" from the previous chunk, so this chunk's "b" is discarded
    // while its row is kept.
    ASSERT_TRUE(append_table(from_hex("0a 01 62 12 04 0a 02 10 07"), t));  // headers dropped
    EXPECT_EQ(dump(t), "headers=[a] rows=[[Text(\"x\")],[Text(\"y\")],[Number(7)]]");
    // Dropped headers are still checked.
    EXPECT_FALSE(append_table(from_hex("0a 01 ff"), t));
}

// append_rows must carry every cell kind over unchanged, including values too wide for a cell's
// eight bytes and texts stored out of line.
TEST(ReplyDecoder, AppendRowsMovesTextsAndWideCells) {
    using quorvane::testing::make_table;
    // Contents too wide for a cell's eight bytes sit next to ordinary ones.
    DataTable a =
        make_table({"h"}, {{std::string("one"), int64_t{1}, INT64_MIN, Price{1, 1 << 29}}});
    // The third row has no cells, so an empty row must survive the move as well.
    DataTable b =
        make_table({"other"}, {{std::string("two"), INT64_MAX},
                               {ZonedDateTime{uint64_t{1} << 48, -4097}, Price{-1, -(1 << 28) - 1}},
                               {}});
    EXPECT_EQ(dump(a), "headers=[h] rows=[[Text(\"one\"),Number(1),Number(-9223372036854775808),"
                       "Price(value: 1, type: 536870912)]]");
    EXPECT_EQ(dump(b), "headers=[other] rows=[[Text(\"two\"),Number(9223372036854775807)],"
                       "[Timestamp(epoch_ms: 281474976710656, zone: -4097),Price(value: -1, type: "
                       "-268435457)],[]]");
    // Drops the closing "]" of a's dump, so b's rows can follow a comma inside the same list.
    const std::string a_rows = dump(a).substr(0, dump(a).size() - 1);
    // Takes b's rows and the closing bracket after "rows=[", leaving out b's headers. The expected
    // joined dump therefore keeps only a's headers.
    const std::string b_rows = dump(b).substr(dump(b).find("rows=[") + 6);
    // b is moved from; only a's contents are checked afterwards.
    a.append_rows(std::move(b));
    EXPECT_EQ(dump(a), a_rows + "," + b_rows);

    // A text too long to be held inline moves with its bytes.
    DataTable c = make_table({}, {{std::string("x")}});
    // The second row's 3 MiB text is too long to be held inline, so its bytes must travel with the
    // moved row rather than refer to the source table.
    c.append_rows(make_table({}, {{std::string("y"), std::string(3 << 20, 'z')}}));
    // Row 1 is the appended row, after c's own single row at index 0.
    const Row row = c.row(1);
    EXPECT_EQ(row.text(row.cell(0)), "y");
    EXPECT_TRUE(row.text(row.cell(1)) == std::string(3 << 20, 'z'));
}

TEST(ReplyDecoder, LongTextCell) {
    // A 3 MiB text, beyond what a cell holds inline, decodes whole.
    const std::string text(3 << 20, 'y');
    // A 3,145,728-byte body gets a four-byte length prefix, since it is above 2^21 and below 2^28.
    const std::string value = length_delimited(0x0a, text);
    // The text member sits inside a cell (key 0x0a), the cell inside a row (key 0x12), so three
    // nested length prefixes are built.
    auto t = decode_table(length_delimited(0x12, length_delimited(0x0a, value)));
    ASSERT_TRUE(t);
    const Row row = t->row(0);
    EXPECT_TRUE(row.text(row.cell(0)) == text);
}

// decode_response_data cases: absent and empty descriptions differ, repeated descriptions merge
// field by field, later scalars replace earlier ones, and compressed_data is taken as raw bytes
// without any UTF-8 check.
TEST(ReplyDecoder, ResponseData) {
    struct Case {
        const char* name;
        const char* hex;
        std::string data;
        // An empty optional means no description was on the wire; this differs from a present
        // description whose fields are all zero.
        std::optional<CompressionDescription> desc;
        int32_t original_size;
    };
    const Case cases[] = {
        {"empty buffer", "", "", std::nullopt, 0},
        {"empty description is present", "12 00", "", CompressionDescription{0, 0}, 0},
        {"all fields", "0a 02 61 62 12 02 08 01 18 0a", "ab", CompressionDescription{1, 0}, 10},
        {"descriptions merge", "12 02 08 01 12 02 10 05", "", CompressionDescription{1, 5}, 0},
        {"empty second description keeps the first", "12 02 08 01 12 00", "",
         CompressionDescription{1, 0}, 0},
        {"last value wins", "0a 01 61 0a 01 62 18 01 18 02", "b", std::nullopt, 2},
        {"negative size", "18 ff ff ff ff ff ff ff ff ff 01", "", std::nullopt, -1},
        {"payload bytes are not text", "0a 01 ff", "\xff", std::nullopt, 0},
        {"unknown fields skipped", "20 01 2a 00 0a 01 61", "a", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        auto r = decode_response_data(from_hex(c.hex));
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r->compressed_data, c.data) << c.name;
        // If presence differs, the algo and level checks below would read an empty optional, so
        // the test stops here instead.
        ASSERT_EQ(r->compression_description.has_value(), c.desc.has_value()) << c.name;
        if (c.desc) {
            EXPECT_EQ(r->compression_description->algo, c.desc->algo) << c.name;
            EXPECT_EQ(r->compression_description->level, c.desc->level) << c.name;
        }
        EXPECT_EQ(r->original_size, c.original_size) << c.name;
    }
}

// Failures in decode_response_data come back as a Status error, not a Decode error. The status
// carries code 13 and the same field-path text the table decoder uses.
TEST(ReplyDecoder, ResponseDataFailuresAreInternalStatus) {
    const struct {
        const char* hex;
        const char* want;
    } cases[] = {
        {"18", "ResponseData.original_size: buffer underflow"},
        {"12 02 08 80 18 01", "ResponseData.compression_description: CompressionDescription.algo: "
                              "delimited length exceeded"},
        {"1a 00",
         "ResponseData.original_size: invalid wire type: LengthDelimited (expected Varint)"},
        {"0f", "ResponseData: invalid wire type value: 7"},
        {"0a 03 61", "ResponseData.compressed_data: buffer underflow"},
    };
    for (const auto& c : cases) {
        auto r = decode_response_data(from_hex(c.hex));
        ASSERT_FALSE(r) << c.hex;
        ASSERT_EQ(r.error().kind(), ErrorKind::Status);
        // status() is dereferenced directly: it is only valid because the kind was asserted to be
        // Status on the line above.
        EXPECT_EQ(r.error().status()->code, 13);
        EXPECT_EQ(r.error().status()->message, c.want);
    }
}
