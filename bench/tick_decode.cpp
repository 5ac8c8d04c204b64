// Tick decoding per frame: the nibble codec with its delta state, and the whole frame decoding
// into events. The payloads mimic a busy feed: many contracts, mostly quotes, small deltas.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "quorvane/wqtr/codec.hpp"
#include "quorvane/wqtr/frame_decode.hpp"
#include "quorvane/wqtr/framing.hpp"
#include "support/wqtr_tick_encoder.hpp"

using namespace quorvane::wqtr;

namespace {

// One feed entry: the message code it is framed with and the payload bytes the encoder produced
// for it.
struct Payload {
    MessageCode code;
    std::vector<uint8_t> bytes;
};

// A reproducible feed: `contracts` contracts, 70% quotes, 25% trades, 5% open interest and bars.
std::vector<Payload> make_feed(size_t ticks, int contracts, int only_code = -1) {
    // A fixed seed, so every run and every benchmark argument sees the same feed for the same
    // arguments.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick_contract(1, contracts), pick_kind(0, 99), small(-3, 3),
        size(1, 500), exch(1, 70);
    // Each contract's last field values per tick kind, in slot order after the contract id; each
    // tick changes a few slots and re-encodes the whole array.
    struct Book {
        std::array<int32_t, 11> quote{};
        std::array<int32_t, 16> trade{};
        std::array<int32_t, 3> oi{};
        std::array<int32_t, 9> bar{};
    };
    // One extra book so ids 1..contracts index directly; book 0 is filled but never picked.
    std::vector<Book> books(static_cast<size_t>(contracts) + 1);
    for (Book& b : books) {
        const int32_t mid = 10000 + static_cast<int32_t>(rng() % 50000);
        b.quote = {34200000, 10, 4, mid - 5, 0, 12, 7, mid + 5, 0, 8, 20240102};
        b.trade = {34200000, 1000, 0, 0, 0, 0, 0, 100, 4, mid, 0, 0, 0, 0, 8, 20240102};
        b.oi = {34200000, 15000, 20240102};
        b.bar = {34200000, mid, mid + 10, mid - 10, mid, 10000, 100, 8, 20240102};
    }

    quorvane::testing::TickEncoder encoder;
    std::vector<Payload> feed;
    feed.reserve(ticks);
    // A shared clock across all contracts, advancing 1 to 3 per tick, so ms_of_day only grows.
    int32_t clock = 34200000;
    while (feed.size() < ticks) {
        const int id = pick_contract(rng);
        Book& b = books[static_cast<size_t>(id)];
        clock += 1 + static_cast<int32_t>(rng() % 3);
        const int roll = pick_kind(rng);
        // Rolls 0..69 give a quote, 70..94 a trade, 95..96 open interest and 97..99 a bar; roll
        // 96, for example, gives kind 2.
        int kind = roll < 70 ? 0 : roll < 95 ? 1 : roll < 97 ? 2 : 3;
        // A non-negative only_code forces one kind while the roll is still drawn, so the contract
        // and value sequence stays comparable across kinds.
        if (only_code >= 0) kind = only_code;
        switch (kind) {
            case 0:
                b.quote[0] = clock;
                b.quote[1] = size(rng);
                b.quote[3] += small(rng);
                b.quote[5] = size(rng);
                // The ask follows the drifting bid at about 10 above, give or take 3, keeping the
                // spread positive.
                b.quote[7] = b.quote[3] + 10 + small(rng);
                // The bid exchange changes on roughly one quote in four.
                if (rng() % 4 == 0) b.quote[2] = exch(rng);
                feed.push_back(
                    {MessageCode::Quote, encoder.encode(MessageCode::Quote, id, b.quote)});
                break;
            case 1:
                b.trade[0] = clock;
                b.trade[1] += 1;
                b.trade[7] = size(rng);
                b.trade[8] = exch(rng);
                b.trade[9] += small(rng);
                feed.push_back(
                    {MessageCode::Trade, encoder.encode(MessageCode::Trade, id, b.trade)});
                break;
            case 2:
                b.oi[0] = clock;
                b.oi[1] += small(rng);
                feed.push_back({MessageCode::OpenInterest,
                                encoder.encode(MessageCode::OpenInterest, id, b.oi)});
                break;
            default:
                b.bar[0] = clock;
                b.bar[4] += small(rng);
                // Volume and count only grow, as a bar's running totals would.
                b.bar[5] += size(rng);
                b.bar[6] += 1;
                feed.push_back(
                    {MessageCode::Ohlcvc, encoder.encode(MessageCode::Ohlcvc, id, b.bar)});
                break;
        }
    }
    return feed;
}

// The feed as it arrives: frames back to back, the way the I/O thread's reader holds them.
struct Wire {
    std::vector<uint8_t> bytes;
    size_t frames = 0;
};

Wire to_wire(const std::vector<Payload>& feed) {
    Wire wire;
    for (const Payload& p : feed) {
        quorvane::testing::append_frame(wire.bytes, p.code, p.bytes);
    }
    wire.frames = feed.size();
    return wire;
}

template <class Fn>
void for_each_frame(const Wire& wire, Fn&& fn) {
    // Each frame is one length byte, one code byte, then that many payload bytes, so a frame of
    // length 9 puts the next one 11 bytes on.
    for (size_t i = 0; i < wire.bytes.size();) {
        const size_t length = wire.bytes[i];
        fn(static_cast<MessageCode>(wire.bytes[i + 1]),
           std::span(wire.bytes.data() + i + 2, length));
        i += 2 + length;
    }
}

// Items count frames and bytes count wire bytes; frame_bytes is the mean frame size including its
// 2-byte header.
void report(benchmark::State& state, const Wire& wire) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(wire.frames));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.bytes.size()));
    state.counters["frame_bytes"] =
        static_cast<double>(wire.bytes.size()) / static_cast<double>(wire.frames);
}

// Codec alone: one decode_tick per frame.
void BM_DecodeTick(benchmark::State& state) {
    const Wire wire = to_wire(
        make_feed(100000, static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
    // One DeltaState is carried through every pass over the wire.
    DeltaState deltas;
    for (auto _ : state) {
        for_each_frame(wire, [&](MessageCode code, std::span<const uint8_t> payload) {
            benchmark::DoNotOptimize(deltas.decode_tick(code, payload));
        });
    }
    report(state, wire);
}
// kind -1 is the mixed feed, 0 quotes only, 1 trades only.
BENCHMARK(BM_DecodeTick)
    ->ArgNames({"contracts", "kind"})
    ->Args({500, -1})
    ->Args({5000, -1})
    ->Args({500, 0})
    ->Args({500, 1});

// Whole frame decoding into events, with bars derived from trades.
void BM_DecodeFrame(benchmark::State& state) {
    const Wire wire = to_wire(make_feed(100000, static_cast<int>(state.range(0))));
    SessionState session;
    DeltaState deltas;
    for (auto _ : state) {
        for_each_frame(wire, [&](MessageCode code, std::span<const uint8_t> payload) {
            benchmark::DoNotOptimize(decode_frame(code, payload, session, deltas, true));
        });
    }
    report(state, wire);
}
BENCHMARK(BM_DecodeFrame)->ArgNames({"contracts"})->Arg(500);

// Serves the same frames over and over, a reader's block at a time.
class LoopStream : public ByteStream {
public:
    explicit LoopStream(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    quorvane::Result<size_t> read(std::span<uint8_t> buf) override {
        // A read stops at the end of the bytes and wraps to the start for the next call, so with
        // 100 bytes, pos_ 90 and a 64-byte buffer it returns 10 and pos_ becomes 0.
        const size_t n = std::min(buf.size(), bytes_.size() - pos_);
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ = (pos_ + n) % bytes_.size();
        return n;
    }
    // Nothing is sent on this path; writes and flushes succeed without effect.
    quorvane::Result<void> write_all(std::span<const uint8_t>) override { return {}; }
    quorvane::Result<void> flush() override { return {}; }

private:
    // Only a reference is held, so the vector must outlive the stream, as wire does in
    // BM_ReadAndDecode.
    const std::vector<uint8_t>& bytes_;
    size_t pos_ = 0;
};

// The I/O thread's receive path: frames out of the buffered reader, then decoded into events.
void BM_ReadAndDecode(benchmark::State& state) {
    const Wire wire = to_wire(make_feed(100000, 500));
    LoopStream stream(wire.bytes);
    BufferedReader reader(stream);
    FrameBuffer buffer;
    SessionState session;
    DeltaState deltas;
    for (auto _ : state) {
        // Exactly wire.frames reads per iteration consume one full loop of the bytes, so each
        // iteration starts on a frame boundary again.
        for (size_t i = 0; i < wire.frames; ++i) {
            const auto header = framing::read_frame_into(reader, buffer);
            // The payload view points into the reused FrameBuffer and is decoded before the next
            // read overwrites it.
            DecodedFrame events =
                decode_frame(header.value()->code, buffer.payload(), session, deltas, true);
            benchmark::DoNotOptimize(events);
        }
    }
    report(state, wire);
}
BENCHMARK(BM_ReadAndDecode);

}  // namespace

BENCHMARK_MAIN();
