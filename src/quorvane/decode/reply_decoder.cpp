#include "quorvane/decode/reply_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace quorvane::decode {

// Writes decoded rows straight into a table's storage and undoes them when decoding fails.
class TableBuilder {
public:
    explicit TableBuilder(DataTable& t)
        : t_(t),
          keep_headers_(t.headers_.empty()),
          cells_(t.cells_.size()),
          rows_(t.row_ends_.size()),
          texts_(t.texts_.size()) {}

    bool keeps_headers() const { return keep_headers_; }
    void add_header(const char* p, size_t n) { t_.headers_.emplace_back(p, n); }
    DataValue add_text(const char* p, size_t n) {
        const uint64_t offset = t_.texts_.size();
        t_.texts_.append(p, n);
        return DataValue::text_at(offset, static_cast<uint32_t>(n));
    }
    void add_cell(DataValue v) { t_.cells_.push_back(v); }
    void end_row() { t_.row_ends_.push_back(t_.cells_.size()); }
    // Room for the cells of a payload of `bytes` bytes (a cell typically takes five to ten bytes
    // on the wire), growing geometrically so that many appended chunks stay linear.
    void reserve_for(size_t bytes) {
        std::vector<DataValue>& cells = t_.cells_;
        const size_t want = cells.size() + bytes / 8;
        if (want > cells.capacity()) cells.reserve(std::max(want, 2 * cells.capacity()));
    }

    void roll_back() {
        t_.cells_.resize(cells_);
        t_.row_ends_.resize(rows_);
        t_.texts_.resize(texts_);
        if (keep_headers_) t_.headers_.clear();
    }

private:
    DataTable& t_;
    bool keep_headers_;
    size_t cells_, rows_, texts_;
};

namespace {

enum WireType : uint8_t { Varint = 0, I64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, I32 = 5 };
constexpr std::array<const char*, 6> kWireTypeNames = {
    "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit",
};

// Nesting limit for messages and groups; the top-level message is at depth 0.
constexpr int kMaxDepth = 100;

struct Cursor {
    const uint8_t* p;
    const uint8_t* end;
    bool done() const { return p >= end; }
    size_t left() const { return static_cast<size_t>(end - p); }
};

struct Key {
    uint32_t field = 0;
    WireType wire = Varint;
};

// Failure state of one decode: what went wrong and where, innermost frame first. The success
// path never touches it.
class Context {
public:
    explicit Context(const uint8_t* input_end) : input_end_(input_end) {}

    [[gnu::cold, gnu::noinline]] bool fail(std::string what) {
        what_ = std::move(what);
        return false;
    }
    // A read that needs bytes past the end of the enclosing message (or of the whole input).
    [[gnu::cold, gnu::noinline]] bool truncated(const Cursor& c) {
        return fail(c.end < input_end_ ? "delimited length exceeded" : "buffer underflow");
    }
    [[gnu::cold, gnu::noinline]] bool wrong_wire_type(WireType got, WireType want) {
        return fail(std::string("invalid wire type: ") + kWireTypeNames[got] + " (expected " +
                    kWireTypeNames[want] + ")");
    }
    [[gnu::cold, gnu::noinline]] bool frame(const char* message, const char* field = nullptr) {
        frames_.emplace_back(message, field);
        return false;
    }

    std::string text() const {
        std::string out;
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
            out += it->first;
            if (it->second) {
                out += '.';
                out += it->second;
            }
            out += ": ";
        }
        return out + what_;
    }

private:
    const uint8_t* input_end_;
    std::string what_;
    std::vector<std::pair<const char*, const char*>> frames_;
};

[[gnu::noinline]] bool read_varint_slow(Cursor& c, Context& ctx, uint64_t& out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (c.done()) return ctx.truncated(c);
        const uint8_t b = *c.p++;
        // The tenth byte may only carry the 64th bit.
        if (i == 9 && b > 1) return ctx.fail("invalid varint");
        v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if (b < 0x80) {
            out = v;
            return true;
        }
    }
    return ctx.fail("invalid varint");
}

inline bool read_varint(Cursor& c, Context& ctx, uint64_t& out) {
    out = 0;
    if (c.p < c.end && *c.p < 0x80) [[likely]] {
        out = *c.p++;
        return true;
    }
    return read_varint_slow(c, ctx, out);
}

[[gnu::cold, gnu::noinline]] bool bad_key(Context& ctx, uint64_t key) {
    if (key > 0xffffffffu) return ctx.fail("invalid key value: " + std::to_string(key));
    if ((key & 7) > 5) return ctx.fail("invalid wire type value: " + std::to_string(key & 7));
    return ctx.fail("invalid field number: 0");
}

inline bool read_key(Cursor& c, Context& ctx, Key& k) {
    uint64_t key;
    if (!read_varint(c, ctx, key)) return false;
    if (key > 0xffffffffu || (key & 7) > 5 || (key >> 3) == 0) [[unlikely]]
        return bad_key(ctx, key);
    k = {static_cast<uint32_t>(key >> 3), static_cast<WireType>(key & 7)};
    return true;
}

// Reads a length prefix and splits off the bytes it covers.
inline bool read_len(Cursor& c, Context& ctx, Cursor& sub) {
    uint64_t n;
    if (!read_varint(c, ctx, n)) return false;
    if (n > c.left()) [[unlikely]]
        return ctx.truncated(c);
    sub = {c.p, c.p + n};
    c.p += n;
    return true;
}

inline bool read_varint_field(Cursor& c, Context& ctx, Key k, uint64_t& out) {
    if (k.wire != Varint) [[unlikely]]
        return ctx.wrong_wire_type(k.wire, Varint);
    return read_varint(c, ctx, out);
}

inline bool read_len_field(Cursor& c, Context& ctx, Key k, Cursor& sub) {
    if (k.wire != Len) [[unlikely]]
        return ctx.wrong_wire_type(k.wire, Len);
    return read_len(c, ctx, sub);
}

bool skip_bytes(Cursor& c, Context& ctx, size_t n) {
    if (c.left() < n) return ctx.truncated(c);
    c.p += n;
    return true;
}

// Skips the value of a field this decoder does not know, groups included; `depth` is that of the
// message holding the field.
bool skip_field(Cursor& c, Context& ctx, Key k, int depth) {
    uint64_t ignored;
    Cursor sub;
    switch (k.wire) {
        case Varint: return read_varint(c, ctx, ignored);
        case I64: return skip_bytes(c, ctx, 8);
        case I32: return skip_bytes(c, ctx, 4);
        case Len: return read_len(c, ctx, sub);
        case EndGroup: return ctx.fail("unexpected end group tag");
        case StartGroup:
            if (depth + 1 > kMaxDepth) return ctx.fail("recursion limit reached");
            for (;;) {
                if (c.done()) return ctx.truncated(c);
                Key inner;
                if (!read_key(c, ctx, inner)) return false;
                if (inner.wire == EndGroup) {
                    if (inner.field != k.field) return ctx.fail("unexpected end group tag");
                    return true;
                }
                if (!skip_field(c, ctx, inner, depth + 1)) return false;
            }
    }
    return true;
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n) {
    const uint8_t* end = p + n;
    while (p < end) {
        if (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        size_t len;
        uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
        if (b >= 0xc2 && b <= 0xdf) {
            len = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            len = 3;
            if (b == 0xe0) lo = 0xa0;
            if (b == 0xed) hi = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4;
            if (b == 0xf0) lo = 0x90;
            if (b == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (size_t i = 2; i < len; ++i)
            if ((p[i] & 0xc0) != 0x80) return false;
        p += len;
    }
    return true;
}

inline bool check_utf8(Context& ctx, const Cursor& s) {
    if (valid_utf8(s.p, s.left())) [[likely]]
        return true;
    return ctx.fail("invalid string value: data is not UTF-8 encoded");
}

inline const char* chars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

// Depths of the table messages below DataTable (depth 0).
constexpr int kRowDepth = 1;
constexpr int kCellDepth = 2;
constexpr int kCellMemberDepth = 3;

// Merges the fields of a Price message into `p`.
bool parse_price(Cursor c, Context& ctx, Price& p) {
    while (!c.done()) {
        Key k;
        uint64_t v;
        if (!read_key(c, ctx, k)) return ctx.frame("Price");
        switch (k.field) {
            case 1:
                if (!read_varint_field(c, ctx, k, v)) return ctx.frame("Price", "value");
                p.value = static_cast<int32_t>(v);
                break;
            case 2:
                if (!read_varint_field(c, ctx, k, v)) return ctx.frame("Price", "type");
                p.type = static_cast<int32_t>(v);
                break;
            default:
                if (!skip_field(c, ctx, k, kCellMemberDepth)) return ctx.frame("Price");
        }
    }
    return true;
}

bool parse_zoned_date_time(Cursor c, Context& ctx, ZonedDateTime& t) {
    while (!c.done()) {
        Key k;
        uint64_t v;
        if (!read_key(c, ctx, k)) return ctx.frame("ZonedDateTime");
        switch (k.field) {
            case 1:
                if (!read_varint_field(c, ctx, k, v)) return ctx.frame("ZonedDateTime", "epoch_ms");
                t.epoch_ms = v;
                break;
            case 2:
                if (!read_varint_field(c, ctx, k, v)) return ctx.frame("ZonedDateTime", "zone");
                t.zone = static_cast<int32_t>(v);
                break;
            default:
                if (!skip_field(c, ctx, k, kCellMemberDepth)) return ctx.frame("ZonedDateTime");
        }
    }
    return true;
}

// One cell: a later member replaces an earlier one; the same message member again merges.
bool parse_data_value(Cursor c, Context& ctx, TableBuilder& b, DataValue& cell) {
    while (!c.done()) {
        Key k;
        uint64_t v;
        Cursor s;
        if (!read_key(c, ctx, k)) return ctx.frame("DataValue");
        switch (k.field) {
            case 1:
                if (!read_len_field(c, ctx, k, s) || !check_utf8(ctx, s))
                    return ctx.frame("DataValue", "data_type");
                cell = b.add_text(chars(s.p), s.left());
                break;
            case 2:
                if (!read_varint_field(c, ctx, k, v)) return ctx.frame("DataValue", "data_type");
                cell = DataValue::number(static_cast<int64_t>(v));
                break;
            case 3: {
                Price p = cell.kind() == CellKind::Price ? cell.as_price() : Price{};
                if (!read_len_field(c, ctx, k, s) || !parse_price(s, ctx, p))
                    return ctx.frame("DataValue", "data_type");
                cell = DataValue::price(p);
                break;
            }
            case 4: {
                ZonedDateTime t =
                    cell.kind() == CellKind::Timestamp ? cell.as_timestamp() : ZonedDateTime{};
                if (!read_len_field(c, ctx, k, s) || !parse_zoned_date_time(s, ctx, t))
                    return ctx.frame("DataValue", "data_type");
                cell = DataValue::timestamp(t);
                break;
            }
            case 5:
                if (!read_varint_field(c, ctx, k, v)) return ctx.frame("DataValue", "data_type");
                cell = DataValue::null_value(static_cast<int32_t>(v));
                break;
            default:
                if (!skip_field(c, ctx, k, kCellDepth)) return ctx.frame("DataValue");
        }
    }
    return true;
}

bool parse_row(Cursor c, Context& ctx, TableBuilder& b) {
    while (!c.done()) {
        Key k;
        Cursor s;
        if (!read_key(c, ctx, k)) return ctx.frame("DataValueList");
        if (k.field == 1) {
            DataValue cell;
            if (!read_len_field(c, ctx, k, s) || !parse_data_value(s, ctx, b, cell))
                return ctx.frame("DataValueList", "values");
            b.add_cell(cell);
        } else if (!skip_field(c, ctx, k, kRowDepth)) {
            return ctx.frame("DataValueList");
        }
    }
    b.end_row();
    return true;
}

bool parse_table(Cursor c, Context& ctx, TableBuilder& b) {
    b.reserve_for(c.left());
    while (!c.done()) {
        Key k;
        Cursor s;
        if (!read_key(c, ctx, k)) return ctx.frame("DataTable");
        switch (k.field) {
            case 1:
                if (!read_len_field(c, ctx, k, s) || !check_utf8(ctx, s))
                    return ctx.frame("DataTable", "headers");
                if (b.keeps_headers()) b.add_header(chars(s.p), s.left());
                break;
            case 2:
                if (!read_len_field(c, ctx, k, s) || !parse_row(s, ctx, b))
                    return ctx.frame("DataTable", "data_table");
                break;
            default:
                if (!skip_field(c, ctx, k, 0)) return ctx.frame("DataTable");
        }
    }
    return true;
}

bool parse_compression(Cursor c, Context& ctx, CompressionDescription& d) {
    while (!c.done()) {
        Key k;
        uint64_t v;
        if (!read_key(c, ctx, k)) return ctx.frame("CompressionDescription");
        switch (k.field) {
            case 1:
                if (!read_varint_field(c, ctx, k, v))
                    return ctx.frame("CompressionDescription", "algo");
                d.algo = static_cast<int32_t>(v);
                break;
            case 2:
                if (!read_varint_field(c, ctx, k, v))
                    return ctx.frame("CompressionDescription", "level");
                d.level = static_cast<int32_t>(v);
                break;
            default:
                if (!skip_field(c, ctx, k, 1)) return ctx.frame("CompressionDescription");
        }
    }
    return true;
}

bool parse_response(Cursor c, Context& ctx, ResponseData& r) {
    while (!c.done()) {
        Key k;
        uint64_t v;
        Cursor s;
        if (!read_key(c, ctx, k)) return ctx.frame("ResponseData");
        switch (k.field) {
            case 1:
                if (!read_len_field(c, ctx, k, s)) return ctx.frame("ResponseData", "compressed_data");
                r.compressed_data.assign(chars(s.p), s.left());
                break;
            case 2: {
                // A repeated singular message merges into the one already there.
                CompressionDescription d = r.compression_description.value_or(CompressionDescription{});
                if (!read_len_field(c, ctx, k, s) || !parse_compression(s, ctx, d))
                    return ctx.frame("ResponseData", "compression_description");
                r.compression_description = d;
                break;
            }
            case 3:
                if (!read_varint_field(c, ctx, k, v)) return ctx.frame("ResponseData", "original_size");
                r.original_size = static_cast<int32_t>(v);
                break;
            default:
                if (!skip_field(c, ctx, k, 0)) return ctx.frame("ResponseData");
        }
    }
    return true;
}

Cursor cursor_of(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    return {p, p + bytes.size()};
}

}  // namespace

Result<ResponseData> decode_response_data(std::string_view message) {
    const Cursor c = cursor_of(message);
    Context ctx(c.end);
    ResponseData r;
    if (!parse_response(c, ctx, r)) return Error::from(GrpcStatus{13, ctx.text(), {}});
    return r;
}

Result<void> append_table(std::string_view bytes, DataTable& into) {
    const Cursor c = cursor_of(bytes);
    // Text lengths are kept in 32 bits; no reply payload comes near that.
    if (bytes.size() > 0xffffffffu)
        return Error::decode("DataTable: message too large: " + std::to_string(bytes.size()) + " bytes");
    Context ctx(c.end);
    TableBuilder b(into);
    if (!parse_table(c, ctx, b)) {
        b.roll_back();
        return Error::decode(ctx.text());
    }
    return {};
}

Result<DataTable> decode_table(std::string_view bytes) {
    DataTable t;
    if (auto r = append_table(bytes, t); !r) return std::move(r).error();
    return t;
}

}  // namespace quorvane::decode
