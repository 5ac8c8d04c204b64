// A reply of several messages decoded by the reply pipeline, its messages decoded side by side
// in an order the input forces, against the same messages decoded one after the other (the serial
// decode, as a call collects its reply): the pipeline's rows or error are the serial decode's.
//
// The input also makes things go wrong where the serial decode cannot see them, each at its place
// in reply order: the hook before a message's decoding throws (never an outcome: that message is
// decoded again at its turn), making the products of some messages throws, taking the reply's
// headers throws, the read of a message throws, and a fault site fails (QUORVANE_FAIL_ALLOC_IN's
// sites, a few times at most, wherever they are reached first). The pipeline's outcome is the
// first in reply order of those that are outcomes; a fault site's failure may come in its place,
// but only where the site can be reached at or before that place.
//
// Input: a byte of decode threads (1-4, and whether they are fresh: no zstd context, no buffers),
// a byte naming the fault site and how often it fails, a byte naming the message whose read throws
// and whether taking the headers throws, then each message: a control byte (held until the
// message 1-3 behind it was decoded; the hook throws; its product throws), its length in two bytes
// (low first), the message.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "quorvane/base/error.hpp"
#include "quorvane/base/fault.hpp"
#include "quorvane/decode/budget.hpp"
#include "quorvane/decode/decompress.hpp"
#include "quorvane/decode/reply_decoder.hpp"
#include "quorvane/decode/table.hpp"
#include "quorvane/direct/decode_pool.hpp"
#include "quorvane/direct/reply_pipeline.hpp"
#include "quorvane/direct/service.hpp"
#include "quorvane/direct/worker_pool.hpp"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;

constexpr size_t kMostMessages = 6;
// A first message up to this size is decoded on the thread that reads it, not on the pool.
constexpr size_t kDecodedHere = size_t{64} << 10;

// What the input makes a hook or the reader throw, as the outcome's text names it.
struct Injected {
    std::string what;
};

struct Message {
    std::string bytes;
    size_t hold_behind = 0;  // 1-3: held until that message behind it was decoded
    bool begin_throws = false;
    bool product_throws = false;
};

struct Input {
    size_t decoders = 1;
    bool fresh_threads = false;
    std::string fault;  // as QUORVANE_FAIL_ALLOC_IN names it; "" for none
    std::optional<size_t> read_throws;
    bool resolve_throws = false;
    std::vector<Message> messages;
};

Input parse(std::span<const uint8_t> data) {
    static const char* const kSites[] = {"zstd-context", "decompression buffer", "qv-call",
                                         "qv-decode",    "table rows",           "reply message"};
    Input in;
    in.decoders = 1 + (data[0] & 3);
    in.fresh_threads = data[0] & 4;
    if (const uint8_t site = data[1] & 7; site < std::size(kSites))
        in.fault = std::string(kSites[site]) + ":" + std::to_string(1 + (data[1] >> 4) % 3);
    if (data[2] & 0x80) in.read_throws = data[2] & 7;
    in.resolve_throws = data[2] & 0x40;
    for (size_t at = 3; at + 3 <= data.size() && in.messages.size() < kMostMessages;) {
        Message m;
        m.hold_behind = data[at] & 3;
        m.begin_throws = data[at] & 4;
        m.product_throws = data[at] & 8;
        const size_t length = data[at + 1] | size_t{data[at + 2]} << 8;
        at += 3;
        m.bytes = fuzz::chars(data.subspan(at, std::min(length, data.size() - at)));
        at += m.bytes.size();
        in.messages.push_back(std::move(m));
    }
    return in;
}

// The rows of a table as text, row after row.
std::string rows_text(const decode::DataTable& table, size_t first = 0) {
    std::string out;
    for (size_t i = first; i < table.row_count(); ++i) {
        const decode::Row row = table.row(i);
        for (size_t c = 0; c < row.size(); ++c)
            out += decode::describe_cell(row, row.cell(c)) + ",";
        out += ";";
    }
    return out;
}

std::string rows_outcome(const std::vector<std::string>& headers, const std::string& rows) {
    std::string out = "headers=";
    for (const std::string& h : headers) out += h + ",";
    return out + " rows=" + rows;
}

// What the serial decode gives, and what the expectations need to know of the messages.
struct Serial {
    std::string outcome;               // the rows, or "error: ..."
    size_t failed_at = 0;              // the failing message, or the number of messages
    std::optional<size_t> headers_at;  // the first message whose table has headers
    std::vector<std::string> rows;     // each message's rows, up to the failing one
    std::set<size_t> zstd;             // messages that are zstd chunks
};

Serial serial_decode(const Input& in) {
    Serial s;
    s.failed_at = in.messages.size();
    const decode::ReleaseGrownBuffers release_when_done;
    decode::DataTable table;
    decode::ReplyBudget budget;
    for (size_t i = 0; i < in.messages.size(); ++i) {
        const std::string& bytes = in.messages[i].bytes;
        auto chunk = decode::decode_response_data(bytes);
        if (chunk && chunk->compression_description &&
            chunk->compression_description->algo == decode::kCompressionZstd)
            s.zstd.insert(i);
        const bool had_headers = !table.headers().empty();
        const size_t rows_before = table.row_count();
        Result<void> r = chunk ? decode::append_chunk(*chunk, bytes.size(), table, budget)
                               : Result<void>(chunk.error());
        if (!r) {
            s.outcome = "error: " + r.error().to_string();
            s.failed_at = i;
            return s;
        }
        if (!had_headers && !table.headers().empty()) s.headers_at = i;
        s.rows.push_back(rows_text(table, rows_before));
    }
    std::string rows;
    for (const std::string& r : s.rows) rows += r;
    s.outcome = rows_outcome(table.headers(), rows);
    return s;
}

// The outcome the pipeline must give, and the place in reply order where it comes.
struct Expected {
    std::string outcome;
    size_t at;
};

Expected expected(const Input& in, const Serial& s, const std::set<std::string>& throwing) {
    const size_t n = in.messages.size();
    // The first failure that is no product's or the headers': the serial one or the read's.
    const bool read_first = in.read_throws && *in.read_throws <= s.failed_at;
    const size_t failed_at = read_first ? *in.read_throws : s.failed_at;
    const bool failed = failed_at < n || read_first;
    // Taking the headers (at the message that has them, or at the end when none has) and making
    // products happen before a failure only when the headers come before it.
    const bool resolved_before = !failed || (s.headers_at && *s.headers_at < failed_at);
    if (resolved_before && in.resolve_throws) return {"injected resolve", s.headers_at.value_or(n)};
    // A product is made once the headers are known: a message's before they come is made at
    // the turn of the one that has them (at the end when none has).
    if (resolved_before)
        for (size_t k = 0; k < failed_at && k < s.rows.size(); ++k)
            if (throwing.count(s.rows[k]))
                return {"injected product " + s.rows[k], std::max(k, s.headers_at.value_or(n))};
    if (read_first) return {"injected read " + std::to_string(failed_at), failed_at};
    return {s.outcome, failed_at};
}

// Whether the fault site can fail at a message up to `at` in reply order (at least once
// reached there), so that its failure may be the outcome.
bool site_reached_by(const Input& in, const Serial& s, size_t at) {
    const std::string site = in.fault.substr(0, in.fault.rfind(':'));
    const size_t n = in.messages.size();
    for (size_t i = 0; i <= at && i < n; ++i) {
        if ((site == "zstd-context" || site == "decompression buffer") && s.zstd.count(i))
            return true;
        if (site == "table rows" || site == "reply message") return true;
        if (site == "qv-decode" && (i > 0 || in.messages[0].bytes.size() > kDecodedHere))
            return true;
    }
    return site == "qv-call" && at >= 2;
}

std::string site_failure(const Input& in) {
    return in.fault.rfind("zstd-context", 0) == 0
               ? "fatal: zstd decompressor creation failed (possible OOM)"
               : "bad_alloc";
}

struct RowsProduct : direct::ChunkProduct {
    std::string rows;
};

// The chunks' rows as text; messages held, and hooks throwing, as the input says.
class FuzzDecoding final : public direct::ChunkDecoding {
public:
    FuzzDecoding(const Input& in, const std::set<std::string>& throwing)
        : in_(in), throwing_(throwing) {}

    void resolve(const std::vector<std::string>& headers) override {
        if (in_.resolve_throws) throw Injected{"injected resolve"};
        headers_ = headers;
    }
    // The product names no message: one whose rows are those of a message whose product
    // throws throws.
    Result<std::unique_ptr<direct::ChunkProduct>> decode(
        const decode::DataTable& table) const override {
        auto product = std::make_unique<RowsProduct>();
        product->rows = rows_text(table);
        if (throwing_.count(product->rows)) throw Injected{"injected product " + product->rows};
        return std::unique_ptr<direct::ChunkProduct>(std::move(product));
    }
    void table_begins(size_t index) const override {
        const Message& m = in_.messages[index];
        if (m.hold_behind) {
            // A message that does not come (the reply stopped before it, or no decode thread
            // is free for it) lets it go after a while.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 5ms,
                              [&] { return open_ || ended_.count(index + m.hold_behind); });
        }
        if (m.begin_throws) throw Injected{"injected begin " + std::to_string(index)};
    }
    void table_ended(size_t index) const override {
        std::lock_guard lock(mutex_);
        ended_.insert(index);
        changed_.notify_all();
    }
    // Lets every held message go.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    const std::vector<std::string>& headers() const { return headers_; }

private:
    const Input& in_;
    const std::set<std::string>& throwing_;
    std::vector<std::string> headers_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::set<size_t> ended_;
    bool open_ = false;
};

// The input's messages, the read of one of them throwing when it says so.
class InputReply final : public direct::MessageReader {
public:
    explicit InputReply(const Input& in) : in_(in) {}
    Result<std::optional<std::string_view>> read() override {
        if (in_.read_throws == next_) throw Injected{"injected read " + std::to_string(next_)};
        if (next_ == in_.messages.size()) return std::optional<std::string_view>();
        return std::optional<std::string_view>(in_.messages[next_++].bytes);
    }

private:
    const Input& in_;
    size_t next_ = 0;
};

std::string pipeline_outcome(direct::ReplyPipeline& pipeline, const FuzzDecoding& decoding) {
    std::string rows;
    try {
        for (;;) {
            auto chunk = pipeline.next();
            if (!chunk) return "error: " + chunk.error().to_string();
            if (!*chunk) return rows_outcome(decoding.headers(), rows);
            rows += static_cast<RowsProduct&>(**chunk).rows;
        }
    } catch (const Injected& e) {
        return e.what;
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const FatalError& e) {
        return std::string("fatal: ") + e.what();
    }
}

direct::DecodePool& shared_pool(size_t threads) {
    static direct::DecodePool* const pools[] = {
        new direct::DecodePool(1), new direct::DecodePool(2), new direct::DecodePool(3),
        new direct::DecodePool(4)};
    return *pools[threads - 1];
}

direct::WorkerPool& call_pool() {
    static direct::WorkerPool pool({.name = "fuzz-call",
                                    .max_threads = 4,
                                    .stack_bytes = size_t{1} << 20,
                                    .when_busy = direct::WorkerPool::WhenBusy::Refuse,
                                    .idle_exit = 2s});
    return pool;
}

void report(const Input& in, const Expected& want, const std::string& got) {
    std::fprintf(stderr,
                 "pipeline: %zu messages, %zu decoders%s, fault '%s'\n  want (at %zu): %s\n"
                 "  got: %s\n",
                 in.messages.size(), in.decoders, in.fresh_threads ? " (fresh)" : "",
                 in.fault.c_str(), want.at, want.outcome.substr(0, 300).c_str(),
                 got.substr(0, 300).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const Input in = parse({data, size});
    if (in.messages.empty()) return 0;

    const Serial serial = serial_decode(in);
    std::set<std::string> throwing;
    for (size_t k = 0; k < serial.rows.size(); ++k)
        if (in.messages[k].product_throws) throwing.insert(serial.rows[k]);
    const Expected want = expected(in, serial, throwing);

    std::optional<direct::DecodePool> fresh;
    if (in.fresh_threads) fresh.emplace(in.decoders);
    direct::DecodePool& pool = fresh ? *fresh : shared_pool(in.decoders);
    const direct::ReplyOpener open =
        [&](direct::CallCanceller&) -> Result<std::unique_ptr<direct::MessageReader>> {
        return std::unique_ptr<direct::MessageReader>(std::make_unique<InputReply>(in));
    };
    std::string got;
    {
        FuzzDecoding decoding(in, throwing);
        fault::fail_allocations_at(in.fault);
        {
            auto pipeline =
                direct::ReplyPipeline::start(open, decoding, in.decoders, pool, call_pool());
            got = pipeline_outcome(*pipeline, decoding);
            decoding.open();
        }
        // Every thread of the reply is done: none reaches a site now.
        fault::fail_allocations_at("");
    }
    const bool holds = got == want.outcome || (!in.fault.empty() && got == site_failure(in) &&
                                               site_reached_by(in, serial, want.at));
    if (!holds) report(in, want, got);
    fuzz::require(holds);
    return 0;
}
