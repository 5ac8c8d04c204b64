/*
 * Checks DeltaState::decode_tick, which turns a nibble-coded payload for a message code into a
 * Tick whose slot 0 is the contract id and whose other slots are the kind's fields. One DeltaState
 * keeps a history for each pair of code and contract, so later payloads for that pair are read as
 * deltas and any fields they leave out are carried. clear() drops those histories, the skip flag
 * and the bar accumulators. Tests that share one state feed payloads in order and expect each
 * result to build on the one before, while tests that need absolute values build a fresh state for
 * each case. The last test encodes random walks with TickEncoder and requires the decoder to give
 * back every field exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "quorvane/wqtr/codec.hpp"
#include "support/wqtr_test_streams.hpp"
#include "support/wqtr_tick_encoder.hpp"

using namespace quorvane::wqtr;
using quorvane::testing::hex;
using quorvane::testing::NibbleWriter;
using quorvane::testing::TickEncoder;

namespace {

// These extremes check two things: saturation when a value is first decoded, and two's-complement
// wrap when deltas are applied.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// A tick of `code`: the contract id and the kind's fields (the rest zero).
Tick tick(int32_t id, std::initializer_list<int32_t> fields) {
    // The fields must fit in values after slot 0, because std::copy checks no bound. An empty list
    // gives a tick with only the id, as the Trade cases use.
    Tick t;
    t.values[0] = id;
    std::copy(fields.begin(), fields.end(), t.values.begin() + 1);
    return t;
}

// One payload of a sequence. want is std::nullopt where decode_tick must give no tick at all.
struct Step {
    MessageCode code;
    const char* payload;
    std::optional<Tick> want;
};

// Every step goes into the same state in order, so each expected tick must account for all the
// steps before it. SCOPED_TRACE names the code and payload of any step that fails.
void run_steps(DeltaState& state, std::initializer_list<Step> steps) {
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(name(s.code)) + " " + s.payload);
        EXPECT_EQ(state.decode_tick(s.code, hex(s.payload)), s.want);
    }
}

}  // namespace

TEST(WqtrCodec, OpenInterestDeltaSequence) {
    DeltaState state;
    // The first step sets the history of (OpenInterest, 7). The next step adds 1000 and 20, giving
    // 34201000 and 1520, and then a delta of -5 gives 34200995. The Quote payload and the contract
    // 8 payload belong to pairs never seen before, so the same bytes are read as absolute values.
    run_steps(
        state,
        {
            {MessageCode::OpenInterest, "7B 34 20 00 00 B1 50 0B 20 24 01 02 DA",
             tick(7, {34200000, 1500, 20240102})},
            // Two deltas; the date carried.
            {MessageCode::OpenInterest, "7B 10 00 B2 0D", tick(7, {34201000, 1520, 20240102})},
            {MessageCode::OpenInterest, "7B E5 DA", tick(7, {34200995, 1520, 20240102})},
            // Another code, another history: the same bytes are absolute again.
            {MessageCode::Quote, "7B E5 DA", tick(7, {-5})},
            // Another contract too.
            {MessageCode::OpenInterest, "8B 10 00 B2 0D", tick(8, {1000, 20})},
            // Only the contract id: every field carried.
            {MessageCode::OpenInterest, "7D", tick(7, {34200995, 1520, 20240102})},
        });
}

TEST(WqtrCodec, NibbleRules) {
    struct Case {
        const char* what;
        MessageCode code;
        const char* payload;
        std::optional<Tick> want;
    };
    // Each case names the rule it checks. For example, digits past the tenth are dropped, so the
    // result is 1234567890. A value beyond the int32 range clamps to kMax or kMin instead of
    // wrapping. Only a payload that is empty, all fillers or led by the marker gives no tick.
    const Case cases[] = {
        {"jump zeroes slots to 4, next value in slot 5", MessageCode::Quote, "9B 1C 3D",
         tick(9, {1, 0, 0, 0, 3})},
        {"jump from slot 0", MessageCode::Quote, "9C 3D", tick(9, {0, 0, 0, 0, 3})},
        {"jump past slot 5 goes back to 5", MessageCode::Quote, "1C 5B 6B 7C 8D",
         tick(1, {0, 0, 0, 0, 8, 6, 7})},
        {"jump beyond a short kind drops the rest", MessageCode::OpenInterest, "1B 2C 3D",
         tick(1, {2})},
        {"eleventh digit dropped", MessageCode::OpenInterest, "1B 12 34 56 78 90 1D",
         tick(1, {1234567890})},
        {"saturates high", MessageCode::OpenInterest, "1B 99 99 99 99 99 DA", tick(1, {kMax})},
        {"saturates low", MessageCode::OpenInterest, "1B E9 99 99 99 99 9D", tick(1, {kMin})},
        {"exact extremes", MessageCode::OpenInterest, "1B 21 47 48 36 47 BE 21 47 48 36 48 DA",
         tick(1, {kMax, kMin})},
        {"minus may follow the digits", MessageCode::OpenInterest, "1B 5E DA", tick(1, {-5})},
        {"fillers are skipped", MessageCode::OpenInterest, "AF 1F BA 2F FD", tick(1, {2})},
        {"values past the kind dropped", MessageCode::OpenInterest, "1B 1B 2B 3B 4D",
         tick(1, {1, 2, 3})},
        {"nothing read after the end", MessageCode::OpenInterest, "1B 2D 3B 4D", tick(1, {2})},
        {"pending digits stored at payload end", MessageCode::OpenInterest, "1B 7F", tick(1, {7})},
        {"pending minus stored at payload end", MessageCode::OpenInterest, "1B 4B EF",
         tick(1, {4, 0})},
        {"empty value is zero", MessageCode::OpenInterest, "1B B3 DA", tick(1, {0, 3})},
        {"contract id without end", MessageCode::Trade, "42", tick(42, {})},
        {"negative contract id", MessageCode::Trade, "E4 2D", tick(-42, {})},
        {"only fillers", MessageCode::Quote, "FF AA", std::nullopt},
        {"empty", MessageCode::Quote, "", std::nullopt},
        {"marker", MessageCode::Quote, "CE 1B 2D", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new state for each case stops one case's history from turning the next case's values
        // into deltas.
        DeltaState state;
        EXPECT_EQ(state.decode_tick(c.code, hex(c.payload)), c.want);
    }
}

TEST(WqtrCodec, SkipFlagOnlyForTheMarker) {
    // skip() reflects only the latest decode. It is set when a payload opens with the marker, even
    // if bytes follow it. It is reset by an empty payload, by a normal tick, by a payload with the
    // marker in the middle, and by clear().
    DeltaState state;
    EXPECT_FALSE(state.decode_tick(MessageCode::Quote, hex("CE")));
    EXPECT_TRUE(state.skip());
    EXPECT_FALSE(state.decode_tick(MessageCode::Quote, {}));
    EXPECT_FALSE(state.skip());
    EXPECT_FALSE(state.decode_tick(MessageCode::Quote, hex("CE 12")));
    EXPECT_TRUE(state.skip());
    EXPECT_TRUE(state.decode_tick(MessageCode::Quote, hex("1D")));
    EXPECT_FALSE(state.skip());
    EXPECT_TRUE(state.decode_tick(MessageCode::Quote, hex("1B CE 2D")));  // a marker only up front
    EXPECT_FALSE(state.skip());
    state.decode_tick(MessageCode::Quote, hex("CE"));
    state.clear();
    EXPECT_FALSE(state.skip());
}

TEST(WqtrCodec, DeltasWrapAroundAndJumpsKeepPreviousValues) {
    DeltaState state;
    // kMax plus a delta of 1 wraps to kMin, and kMin plus -1 wraps back to kMax. Jumped slots keep
    // their earlier values: in the second step slot 5 goes from 4 to 5 while slot 6 keeps 5, and
    // the last step adds 8 to slot 5's 5 to give 13.
    run_steps(state, {
                         {MessageCode::Quote, "1B 21 47 48 36 47 B1 B2 B3 B4 B5 DA",
                          tick(1, {kMax, 1, 2, 3, 4, 5})},
                         {MessageCode::Quote, "1B 1C 1D", tick(1, {kMin, 1, 2, 3, 5, 5})},
                         {MessageCode::Quote, "1B E1 DA", tick(1, {kMax, 1, 2, 3, 5, 5})},
                         // A jump back to slot 5 ends the tick there: values written past it before
                         // the jump are not deltas, and those fields keep their previous values.
                         {MessageCode::Quote, "1C 5B 6B 7C 8D", tick(1, {kMax, 1, 2, 3, 13, 5})},
                     });
}

TEST(WqtrCodec, ClearMakesTheNextTickAbsolute) {
    DeltaState state;
    // Both codes get a history for contract 7 before clear(). After it, the same payload decodes
    // as 5 for each code, so clear() must reset both histories, not just one.
    state.decode_tick(MessageCode::OpenInterest, hex("7B 10 0D"));
    state.decode_tick(MessageCode::Trade, hex("7B 10 0D"));
    state.clear();
    EXPECT_EQ(state.decode_tick(MessageCode::OpenInterest, hex("7B 5D")), tick(7, {5}));
    EXPECT_EQ(state.decode_tick(MessageCode::Trade, hex("7B 5D")), tick(7, {5}));
}

TEST(WqtrCodec, EveryContractKeepsItsHistoryAndTheClearGivesTheMemoryBack) {
    // Ids as a server may choose them: many, spread over the whole range, the extremes included.
    std::vector<int32_t> ids = {0, kMin, kMax};
    // This gives 80003 ids: 0, both extremes, and for each i from 1 to 20000 the values i, -i,
    // i*104729 and kMax - i. The largest product, 2094580000, still fits in int32.
    for (int32_t i = 1; i <= 20000; ++i) ids.insert(ids.end(), {i, -i, i * 104729, kMax - i});
    DeltaState state;
    // The second round repeats the work after clear(). It also checks that a cleared state starts
    // over with absolute values and can grow again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first session" : "after the clear");
        for (const int32_t id : ids) {
            NibbleWriter first;
            // Each id's first tick carries the fields 100 and the id itself, read as absolute
            // values because the pair is new.
            first.number(id, true);
            first.nibble(0xB);
            first.number(100);
            first.nibble(0xB);
            first.number(id);
            first.nibble(0xD);
            ASSERT_EQ(state.decode_tick(MessageCode::OpenInterest, first.finish()),
                      tick(id, {100, id}))
                << id;
            // seed_bar creates an accumulator for this id, which the second pass looks up.
            state.seed_bar(WqtrData::Ohlcvc{id, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        }
        for (const int32_t id : ids) {
            NibbleWriter delta;
            delta.number(id, true);
            delta.nibble(0xB);
            // A delta of -1 on the stored 100 must give 99, with the second field carried. That
            // holds only if this id's history survived all the other ids being added.
            delta.number(-1);
            delta.nibble(0xD);
            ASSERT_EQ(state.decode_tick(MessageCode::OpenInterest, delta.finish()),
                      tick(id, {99, id}))
                << id;
            ASSERT_NE(state.accumulator(id), nullptr) << id;
            EXPECT_EQ(state.accumulator(id)->bar.contract_id, id);
        }
        EXPECT_GT(state.allocated_bytes(), 0u);
        // clear() must give back every allocated byte and drop the accumulators, so even the first
        // id is no longer found.
        state.clear();
        EXPECT_EQ(state.allocated_bytes(), 0u);
        EXPECT_EQ(state.accumulator(ids[0]), nullptr);
    }
}

TEST(WqtrCodec, RoundTripThroughTheEncoder) {
    // Random walks per (code, contract), extremes included, in an interleaved order.
    std::mt19937 rng(20240102);
    const MessageCode codes[] = {MessageCode::Quote, MessageCode::Trade, MessageCode::OpenInterest,
                                 MessageCode::Ohlcvc};
    std::uniform_int_distribution<int> pick_code(0, 3), pick_contract(-3, 12), pick_change(0, 9);
    std::uniform_int_distribution<int32_t> any(kMin, kMax), small(-50, 50);
    // This holds the true fields for each (code, contract) pair, which is also the key the decoder
    // keeps history under. The map's operator[] value-initialises a new array, so every walk
    // starts at zeros.
    std::map<std::pair<int, int32_t>, std::array<int32_t, kMaxTickFields>> current;

    TickEncoder encoder;
    DeltaState state;
    for (int i = 0; i < 20000; ++i) {
        const MessageCode code = codes[pick_code(rng)];
        const int32_t id = pick_contract(rng);
        const size_t n = tick_field_count(code);
        auto& fields = current[{static_cast<int>(code), id}];
        for (size_t f = 0; f < n; ++f) {
            const int change = pick_change(rng);
            if (change < 5) continue;  // unchanged fields make carries and jumps
            // The addition is unsigned, so it wraps without undefined behaviour, just as the
            // decoder's deltas wrap. Changes 5 to 7 take a step from -50 to 50, change 8 jumps to
            // an extreme, and change 9 jumps to any value.
            const auto step = static_cast<uint32_t>(small(rng));
            fields[f] = change == 9 ? any(rng)
                        : change == 8
                            ? (rng() & 1 ? kMin : kMax)
                            : static_cast<int32_t>(static_cast<uint32_t>(fields[f]) + step);
        }
        if (i == 10000) {  // a market open or close mid-stream
            // Both sides must clear together. If only one did, the encoder would send deltas that
            // the decoder reads as absolute values, or the other way round.
            state.clear();
            encoder.clear();
        }
        // The encoder sees only the first n fields of the pair's array.
        const std::vector<uint8_t> payload = encoder.encode(code, id, std::span(fields.data(), n));
        // The expected tick mirrors tick(): the id goes in slot 0, with the n current fields after
        // it.
        Tick want;
        want.values[0] = id;
        std::copy_n(fields.begin(), n, want.values.begin() + 1);
        ASSERT_EQ(state.decode_tick(code, payload), want) << "tick " << i;
    }
}
