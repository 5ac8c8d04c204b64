#include "quorvane/decode/reply_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/base/fault.hpp"
#include "quorvane/base/utf8.hpp"

namespace quorvane::decode {

// Writes decoded rows straight into a table's storage and undoes them unless committed, so a
// failed decode (a malformed table, or an allocation that throws) leaves the table as it was.
class TableBuilder {
public:
    TableBuilder(DataTable& t, const Allowance& rows)
        : t_(t),
          rows_allowed_(rows),
          keep_headers_(t.headers_.empty()),
          cells_(t.cells_.size()),
          rows_(t.row_ends_.size()),
          texts_(t.texts_.size()),
          spilled_(t.spilled_.size()) {}
    TableBuilder(const TableBuilder&) = delete;
    TableBuilder& operator=(const TableBuilder&) = delete;
    ~TableBuilder() {
        if (!committed_) roll_back();
    }

    // The rows decoded so far stay.
    void commit() { committed_ = true; }

    bool keeps_headers() const { return keep_headers_; }
    // Whether another row would pass the allowance; its text for the failure.
    bool row_limit_reached() const { return t_.row_ends_.size() - rows_ >= rows_allowed_.left; }
    std::string row_limit_text() const {
        return "more rows than " + rows_allowed_.limit_text("rows");
    }
    void add_header(const char* p, size_t n) { t_.headers_.emplace_back(p, n); }
    DataValue add_text(const char* p, size_t n) {
        const uint64_t offset = t_.texts_.size();
        t_.texts_.append(p, n);
        return DataValue::text_at(offset, static_cast<uint32_t>(n));
    }
    uint64_t store(const DataValue& v) { return t_.store(v); }

    // Where the cells of a row of `bytes` wire bytes go: a cell takes two bytes at least.
    uint64_t* begin_row(size_t bytes) { return t_.cells_.room(bytes / 2); }
    void end_row(const uint64_t* end) {
        const auto n = static_cast<size_t>(end - t_.cells_.data());
        t_.cells_.set_size(n);
        t_.row_ends_.push_back(n);
    }
    // Room for the cells of a payload of `bytes` bytes (a numeric cell takes four bytes or more
    // on the wire), growing geometrically so that many appended chunks stay linear.
    void reserve_for(size_t bytes) {
        PodBuffer<uint64_t>& cells = t_.cells_;
        const size_t want = cells.size() + bytes / 4;
        if (want > cells.capacity()) {
            fault::fail_alloc_at("table rows");
            cells.reserve(std::max(want, 2 * cells.capacity()));
        }
    }

private:
    void roll_back() noexcept {
        t_.cells_.set_size(cells_);
        t_.row_ends_.resize(rows_);
        t_.texts_.resize(texts_);
        t_.spilled_.resize(spilled_);
        if (keep_headers_) t_.headers_.clear();
    }

    DataTable& t_;
    const Allowance& rows_allowed_;
    bool keep_headers_;
    size_t cells_, rows_, texts_, spilled_;
    bool committed_ = false;
};

namespace {

enum WireType : uint8_t { Varint = 0, I64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, I32 = 5 };
constexpr std::array<const char*, 6> kWireTypeNames = {
    "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit",
};

// Nesting limit for messages and groups; the top-level message is at depth 0.
constexpr int kMaxDepth = 100;

// Every reader takes the position and the end of the enclosing message and returns the position
// after what it read, or nullptr once the failure is recorded in the Context. Positions travel by
// value so that they stay in registers.
using Pos = const uint8_t*;

struct Key {
    Pos next = nullptr;
    uint32_t field = 0;
    WireType wire = Varint;
};

struct VarintRead {
    Pos next;
    uint64_t value;
};

// A length-delimited value: its bytes are [body, next).
struct LenRead {
    Pos next;
    Pos body;
};

// Failure state of one decode: what went wrong and where, innermost frame first. The success
// path never touches it.
class Context {
public:
    explicit Context(Pos input_end) : input_end_(input_end) {}

    [[gnu::cold, gnu::noinline]] std::nullptr_t fail(std::string what) {
        what_ = std::move(what);
        return nullptr;
    }
    // A read that needs bytes past `end`, the end of the enclosing message (or of the input).
    [[gnu::cold, gnu::noinline]] std::nullptr_t truncated(Pos end) {
        return fail(end < input_end_ ? "delimited length exceeded" : "buffer underflow");
    }
    [[gnu::cold, gnu::noinline]] std::nullptr_t wrong_wire_type(WireType got, WireType want) {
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
    Pos input_end_;
    std::string what_;
    std::vector<std::pair<const char*, const char*>> frames_;
};

[[gnu::noinline]] VarintRead read_varint_slow(Pos p, Pos end, Context& ctx) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (p >= end) return {ctx.truncated(end), 0};
        const uint8_t b = *p++;
        // Of a tenth byte only the lowest bit fits; the rest is dropped, as protobuf does.
        v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if (b < 0x80) return {p, v};
    }
    return {ctx.fail("invalid varint"), 0};
}

inline VarintRead read_varint(Pos p, Pos end, Context& ctx) {
    if (end - p >= 2) [[likely]] {
        if (p[0] < 0x80) return {p + 1, p[0]};
        if (p[1] < 0x80) return {p + 2, (p[0] & 0x7fu) | static_cast<uint64_t>(p[1]) << 7};
    }
    return read_varint_slow(p, end, ctx);
}

[[gnu::cold, gnu::noinline]] Key bad_key(Context& ctx, uint64_t key) {
    if (key > 0xffffffffu) return {ctx.fail("invalid key value: " + std::to_string(key))};
    if ((key & 7) > 5) return {ctx.fail("invalid wire type value: " + std::to_string(key & 7))};
    return {ctx.fail("invalid field number: 0")};
}

inline Key read_key(Pos p, Pos end, Context& ctx) {
    VarintRead v;
    if (p < end && *p < 0x80) [[likely]] {
        v = {p + 1, *p};
    } else {
        v = read_varint(p, end, ctx);
        if (!v.next) return {};
    }
    if (v.value > 0xffffffffu || (v.value & 7) > 5 || (v.value >> 3) == 0) [[unlikely]]
        return bad_key(ctx, v.value);
    return {v.next, static_cast<uint32_t>(v.value >> 3), static_cast<WireType>(v.value & 7)};
}

inline LenRead read_len(Pos p, Pos end, Context& ctx) {
    const VarintRead n = read_varint(p, end, ctx);
    if (!n.next) return {nullptr, nullptr};
    if (n.value > static_cast<uint64_t>(end - n.next)) [[unlikely]]
        return {ctx.truncated(end), nullptr};
    return {n.next + n.value, n.next};
}

inline VarintRead read_varint_field(Key k, Pos end, Context& ctx) {
    if (k.wire != Varint) [[unlikely]]
        return {ctx.wrong_wire_type(k.wire, Varint), 0};
    return read_varint(k.next, end, ctx);
}

inline LenRead read_len_field(Key k, Pos end, Context& ctx) {
    if (k.wire != Len) [[unlikely]]
        return {ctx.wrong_wire_type(k.wire, Len), nullptr};
    return read_len(k.next, end, ctx);
}

Pos skip_bytes(Pos p, Pos end, Context& ctx, size_t n) {
    if (static_cast<size_t>(end - p) < n) return ctx.truncated(end);
    return p + n;
}

// Skips the value of a field this decoder does not know, groups included; `depth` is that of the
// message holding the field.
Pos skip_field(Key k, Pos end, Context& ctx, int depth) {
    switch (k.wire) {
        case Varint: return read_varint(k.next, end, ctx).next;
        case I64: return skip_bytes(k.next, end, ctx, 8);
        case I32: return skip_bytes(k.next, end, ctx, 4);
        case Len: return read_len(k.next, end, ctx).next;
        case EndGroup: return ctx.fail("unexpected end group tag");
        case StartGroup:
            if (depth + 1 > kMaxDepth) return ctx.fail("recursion limit reached");
            for (Pos p = k.next;;) {
                if (p >= end) return ctx.truncated(end);
                const Key inner = read_key(p, end, ctx);
                if (!inner.next) return nullptr;
                if (inner.wire == EndGroup) {
                    if (inner.field != k.field) return ctx.fail("unexpected end group tag");
                    return inner.next;
                }
                p = skip_field(inner, end, ctx, depth + 1);
                if (!p) return nullptr;
            }
    }
    return nullptr;
}

// A string field's bytes, checked for UTF-8.
inline LenRead read_string_field(Key k, Pos end, Context& ctx) {
    const LenRead s = read_len_field(k, end, ctx);
    if (s.next && !utf8::is_valid({s.body, static_cast<size_t>(s.next - s.body)})) [[unlikely]]
        return {ctx.fail("invalid string value: data is not UTF-8 encoded"), nullptr};
    return s;
}

inline const char* chars(Pos p) { return reinterpret_cast<const char*>(p); }

// Depths of the table messages below DataTable (depth 0).
constexpr int kRowDepth = 1;
constexpr int kCellDepth = 2;
constexpr int kCellMemberDepth = 3;

// The small messages of two varint fields numbered 1 and 2 (Price, ZonedDateTime,
// CompressionDescription): each occurrence of a field overwrites it, so a message met twice merges.
template <class A, class B>
bool parse_pair(Pos pos, Pos end, Context& ctx, int depth, const char* message,
                std::pair<const char*, A*> first, std::pair<const char*, B*> second) {
    while (pos < end) {
        const Key k = read_key(pos, end, ctx);
        if (!k.next) return ctx.frame(message);
        if (k.field == 1 || k.field == 2) {
            const VarintRead v = read_varint_field(k, end, ctx);
            if (!v.next) return ctx.frame(message, k.field == 1 ? first.first : second.first);
            if (k.field == 1) *first.second = static_cast<A>(v.value);
            else *second.second = static_cast<B>(v.value);
            pos = v.next;
        } else if (!(pos = skip_field(k, end, ctx, depth))) {
            return ctx.frame(message);
        }
    }
    return true;
}

bool parse_price(Pos pos, Pos end, Context& ctx, Price& p) {
    return parse_pair(pos, end, ctx, kCellMemberDepth, "Price", std::pair{"value", &p.value},
                      std::pair{"type", &p.type});
}

bool parse_zoned_date_time(Pos pos, Pos end, Context& ctx, ZonedDateTime& t) {
    return parse_pair(pos, end, ctx, kCellMemberDepth, "ZonedDateTime",
                      std::pair{"epoch_ms", &t.epoch_ms}, std::pair{"zone", &t.zone});
}

// One cell: a later member replaces an earlier one; the same message member again merges.
bool parse_data_value(Pos pos, Pos end, Context& ctx, TableBuilder& b, DataValue& cell) {
    while (pos < end) {
        const Key k = read_key(pos, end, ctx);
        if (!k.next) return ctx.frame("DataValue");
        switch (k.field) {
            case 2:
            case 5: {
                const VarintRead v = read_varint_field(k, end, ctx);
                if (!v.next) return ctx.frame("DataValue", "data_type");
                cell = k.field == 2 ? DataValue::number(static_cast<int64_t>(v.value))
                                    : DataValue::null_value(static_cast<int32_t>(v.value));
                pos = v.next;
                break;
            }
            case 1: {
                const LenRead s = read_string_field(k, end, ctx);
                if (!s.next) return ctx.frame("DataValue", "data_type");
                cell = b.add_text(chars(s.body), static_cast<size_t>(s.next - s.body));
                pos = s.next;
                break;
            }
            case 3: {
                Price p = cell.kind() == CellKind::Price ? cell.as_price() : Price{};
                const LenRead s = read_len_field(k, end, ctx);
                if (!s.next || !parse_price(s.body, s.next, ctx, p))
                    return ctx.frame("DataValue", "data_type");
                cell = DataValue::price(p);
                pos = s.next;
                break;
            }
            case 4: {
                ZonedDateTime t =
                    cell.kind() == CellKind::Timestamp ? cell.as_timestamp() : ZonedDateTime{};
                const LenRead s = read_len_field(k, end, ctx);
                if (!s.next || !parse_zoned_date_time(s.body, s.next, ctx, t))
                    return ctx.frame("DataValue", "data_type");
                cell = DataValue::timestamp(t);
                pos = s.next;
                break;
            }
            default:
                if (!(pos = skip_field(k, end, ctx, kCellDepth))) return ctx.frame("DataValue");
        }
    }
    return true;
}

// A varint of at most ten bytes that ends before `end`, read without recording failures: the
// fast path's reader, which leaves anything unusual to the general one.
inline bool plain_varint(Pos& p, Pos end, uint64_t& v) {
    v = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
        const uint8_t b = *p++;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return true;
    }
    return false;
}

// The common cell shapes, [body, next) holding nothing, one Number, or one Price with its varint
// fields: decoded at once. Anything else returns false and goes the general way, which then
// produces the same cell or the exact failure.
inline bool simple_cell(Pos body, Pos next, TableBuilder& b, uint64_t& stored) {
    if (body == next) {
        stored = b.store(DataValue());
        return true;
    }
    uint64_t v;
    if (body[0] == 0x10) {
        Pos p = body + 1;
        if (!plain_varint(p, next, v) || p != next) return false;
        stored = b.store(DataValue::number(static_cast<int64_t>(v)));
        return true;
    }
    if (body[0] == 0x1a && next - body >= 2 && body[1] == next - body - 2) {
        Price price;
        for (Pos p = body + 2; p < next;) {
            const uint8_t key = *p++;
            if ((key != 0x08 && key != 0x10) || !plain_varint(p, next, v)) return false;
            (key == 0x08 ? price.value : price.type) = static_cast<int32_t>(v);
        }
        stored = b.store(DataValue::price(price));
        return true;
    }
    return false;
}

bool parse_row(Pos pos, Pos end, Context& ctx, TableBuilder& b) {
    uint64_t* out = b.begin_row(static_cast<size_t>(end - pos));
    while (pos < end) {
        // Most cells are written as key 0x0a and a one-byte length.
        if (pos[0] == 0x0a && end - pos >= 2 && pos[1] < 0x80 && pos[1] <= end - pos - 2) {
            const Pos next = pos + 2 + pos[1];
            uint64_t stored;
            if (simple_cell(pos + 2, next, b, stored)) {
                *out++ = stored;
                pos = next;
                continue;
            }
        }
        const Key k = read_key(pos, end, ctx);
        if (!k.next) return ctx.frame("DataValueList");
        if (k.field == 1) {
            DataValue cell;
            const LenRead s = read_len_field(k, end, ctx);
            if (!s.next || !parse_data_value(s.body, s.next, ctx, b, cell))
                return ctx.frame("DataValueList", "values");
            *out++ = b.store(cell);
            pos = s.next;
        } else if (!(pos = skip_field(k, end, ctx, kRowDepth))) {
            return ctx.frame("DataValueList");
        }
    }
    b.end_row(out);
    return true;
}

bool parse_table(Pos pos, Pos end, Context& ctx, TableBuilder& b) {
    b.reserve_for(static_cast<size_t>(end - pos));
    while (pos < end) {
        const Key k = read_key(pos, end, ctx);
        if (!k.next) return ctx.frame("DataTable");
        if (k.field == 2) {
            if (b.row_limit_reached()) [[unlikely]] {
                ctx.fail(b.row_limit_text());
                return ctx.frame("DataTable");
            }
            const LenRead s = read_len_field(k, end, ctx);
            if (!s.next || !parse_row(s.body, s.next, ctx, b))
                return ctx.frame("DataTable", "data_table");
            pos = s.next;
        } else if (k.field == 1) {
            const LenRead s = read_string_field(k, end, ctx);
            if (!s.next) return ctx.frame("DataTable", "headers");
            if (b.keeps_headers())
                b.add_header(chars(s.body), static_cast<size_t>(s.next - s.body));
            pos = s.next;
        } else if (!(pos = skip_field(k, end, ctx, 0))) {
            return ctx.frame("DataTable");
        }
    }
    return true;
}

bool parse_compression(Pos pos, Pos end, Context& ctx, CompressionDescription& d) {
    return parse_pair(pos, end, ctx, 1, "CompressionDescription", std::pair{"algo", &d.algo},
                      std::pair{"level", &d.level});
}

bool parse_response(Pos pos, Pos end, Context& ctx, ResponseData& r) {
    while (pos < end) {
        const Key k = read_key(pos, end, ctx);
        if (!k.next) return ctx.frame("ResponseData");
        switch (k.field) {
            case 1: {
                const LenRead s = read_len_field(k, end, ctx);
                if (!s.next) return ctx.frame("ResponseData", "compressed_data");
                fault::fail_alloc_at("reply message");
                r.compressed_data.assign(chars(s.body), static_cast<size_t>(s.next - s.body));
                pos = s.next;
                break;
            }
            case 2: {
                // A repeated singular message merges into the one already there.
                CompressionDescription d =
                    r.compression_description.value_or(CompressionDescription{});
                const LenRead s = read_len_field(k, end, ctx);
                if (!s.next || !parse_compression(s.body, s.next, ctx, d))
                    return ctx.frame("ResponseData", "compression_description");
                r.compression_description = d;
                pos = s.next;
                break;
            }
            case 3: {
                const VarintRead v = read_varint_field(k, end, ctx);
                if (!v.next) return ctx.frame("ResponseData", "original_size");
                r.original_size = static_cast<int32_t>(v.value);
                pos = v.next;
                break;
            }
            default:
                if (!(pos = skip_field(k, end, ctx, 0))) return ctx.frame("ResponseData");
        }
    }
    return true;
}

Pos begin_of(std::string_view bytes) { return reinterpret_cast<Pos>(bytes.data()); }

}  // namespace

Result<ResponseData> decode_response_data(std::string_view message) {
    const Pos begin = begin_of(message), end = begin + message.size();
    Context ctx(end);
    ResponseData r;
    if (!parse_response(begin, end, ctx, r)) return Error::from(GrpcStatus{13, ctx.text(), {}});
    return r;
}

Result<void> append_table(std::string_view bytes, DataTable& into, const Allowance& rows) {
    // Text lengths are kept in 32 bits; no reply payload comes near that.
    if (bytes.size() > 0xffffffffu)
        return Error::decode("DataTable: message too large: " + std::to_string(bytes.size()) +
                             " bytes");
    const Pos begin = begin_of(bytes), end = begin + bytes.size();
    Context ctx(end);
    TableBuilder b(into, rows);
    if (!parse_table(begin, end, ctx, b)) return Error::decode(ctx.text());
    b.commit();
    return {};
}

Result<DataTable> decode_table(std::string_view bytes) {
    DataTable t;
    if (auto r = append_table(bytes, t); !r) return std::move(r).error();
    return t;
}

}  // namespace quorvane::decode
