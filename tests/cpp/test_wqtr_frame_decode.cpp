/*
 * Drives decode_frame one payload at a time and checks four results: the event it yields, the
 * optional derived bar, the log lines, and what it leaves in the shared session and delta state.
 * The fixture keeps one SessionState, one DeltaState and one TickEncoder for a whole test, so
 * earlier frames in a test shape how later ones decode. These earlier frames include contracts,
 * seeded bars and delta baselines. Tick payloads are built by the encoder from absolute field
 * values rather than written out as hex. LogCapture records what the decoder logged at each level.
 * One standalone test covers the lossy UTF-8 conversion that server texts go through.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "quorvane/base/utf8.hpp"
#include "quorvane/wqtr/frame_decode.hpp"
#include "support/log_capture.hpp"
#include "support/wqtr_test_events.hpp"
#include "support/wqtr_test_streams.hpp"
#include "support/wqtr_tick_encoder.hpp"

using namespace quorvane::wqtr;
using quorvane::testing::hex;
using quorvane::testing::TickEncoder;
using spdlog::level::level_enum;
using vxbe::RemoveReason;
namespace lvl = spdlog::level;

namespace {

using quorvane::testing::control;
using quorvane::testing::data;

// Each helper passes the fixture's own session and delta state into decode_frame, so state written
// by one call is visible to the next within the same test. derive defaults to true, which asks for
// a derived bar wherever a trade allows one.
class WqtrFrameDecode : public ::testing::Test {
protected:
    DecodedFrame decode(MessageCode code, const std::vector<uint8_t>& payload, bool derive = true) {
        return decode_frame(code, payload, session, deltas, derive);
    }
    // Hex-text form of the same call, for payloads written out byte by byte in the tests.
    DecodedFrame decode(MessageCode code, const char* payload_hex, bool derive = true) {
        return decode(code, hex(payload_hex), derive);
    }
    // A tick frame's decoded primary event for these absolute field values.
    DecodedFrame tick(MessageCode code, int32_t id, std::vector<int32_t> fields,
                      bool derive = true) {
        // Goes through the real decoder, so the fields come back only if the encoder's bytes and
        // the decoder's delta state agree. Tests that reset the deltas reset the encoder as well.
        return decode(code, encoder.encode(code, id, fields), derive);
    }

    // Holds the contract map and the authenticated and shutdown flags. Tests set the flags
    // directly before decoding.
    SessionState session;
    // Holds the per-contract baselines and seeded bars that tick frames and trade-derived bars
    // build on.
    DeltaState deltas;
    TickEncoder encoder;
    // Captures log records so tests can check both level and text.
    quorvane::testing::LogCapture logs;
};

}  // namespace

// Each case first restores shutdown=false and authenticated=true. Every row then shows the decoder
// clearing authentication on any disconnect and setting shutdown only for the permanent reasons.
TEST_F(WqtrFrameDecode, DisconnectReasonsAndWhichArePermanent) {
    struct Case {
        const char* payload;
        RemoveReason reason;
        bool permanent;
    };
    // Unrecognised reasons, a payload with a nonzero first byte, and payloads shorter than two
    // bytes all come out as Unspecified and temporary. The AccountAlreadyConnected row shows that
    // extra trailing bytes do not change the reason.
    const Case cases[] = {
        {"00 04", RemoveReason::TimedOut, false},
        {"00 00", RemoveReason::InvalidCredentials, true},
        {"00 01", RemoveReason::InvalidLoginValues, true},
        {"00 02", RemoveReason::InvalidLoginSize, true},
        {"00 06 FF FF", RemoveReason::AccountAlreadyConnected, true},
        {"00 09", RemoveReason::FreeAccount, true},
        {"00 0A", RemoveReason::Unspecified, false},
        {"00 0B", RemoveReason::Unspecified, false},
        {"00 0F", RemoveReason::ServerRestarting, false},
        {"00 11", RemoveReason::ServerUserDoesNotExist, true},
        {"00 12", RemoveReason::InvalidCredentialsNullUser, true},
        {"00 13", RemoveReason::Unspecified, false},
        {"01 00", RemoveReason::Unspecified, false},
        {"00", RemoveReason::Unspecified, false},
        {"", RemoveReason::Unspecified, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        SessionState fresh;
        session.shutdown = false;
        session.authenticated = true;
        logs.clear();
        const DecodedFrame out = decode(MessageCode::Disconnected, c.payload);
        EXPECT_EQ(out.primary, control(WqtrControl::Disconnected{c.reason}));
        EXPECT_FALSE(out.derived);
        EXPECT_FALSE(session.authenticated);
        EXPECT_EQ(session.shutdown, c.permanent);
        const std::string reason(vxbe::name(c.reason));
        // The warning is logged for every reason, but the error line only when the disconnect is
        // permanent. The EXPECT_EQ against c.permanent checks both directions.
        EXPECT_TRUE(logs.has(lvl::warn, "server disconnected us reason=" + reason));
        EXPECT_EQ(logs.has(lvl::err, "permanent disconnect -- stopping reason=" + reason),
                  c.permanent);
    }
}

// A REQ_RESPONSE payload is a 4-byte signed request id followed by a 4-byte result code, as the
// all-FF row decoding to -1 shows. Unknown results and payloads under 8 bytes become Error events
// carrying the parse message instead of a ReqResponse.
TEST_F(WqtrFrameDecode, RequestResponses) {
    struct Case {
        const char* payload;
        WqtrEvent want;
        const char* log;
    };
    // The ninth byte in the second row shows that bytes past the first eight are ignored.
    const Case cases[] = {
        {"00 00 00 05 00 00 00 02",
         control(WqtrControl::ReqResponse{5, SubscriptionResult::MaxStreamsReached}),
         "subscription response req_id=5 result=MaxStreamsReached"},
        {"FF FF FF FF 00 00 00 00 99",
         control(WqtrControl::ReqResponse{-1, SubscriptionResult::Subscribed}),
         "subscription response req_id=-1 result=Subscribed"},
        {"00 00 00 05 00 00 00 03",
         control(WqtrControl::ReqResponse{5, SubscriptionResult::InvalidPerms}),
         "subscription response req_id=5 result=InvalidPerms"},
        {"00 00 00 05 00 00 00 04",
         control(WqtrControl::Error{
             "failed to parse REQ_RESPONSE: WQTR protocol error: unknown REQ_RESPONSE code: 4"}),
         "failed to parse REQ_RESPONSE error=WQTR protocol error: unknown REQ_RESPONSE code: 4"},
        {"00 00 00 05 FF FF FF FF",
         control(WqtrControl::Error{
             "failed to parse REQ_RESPONSE: WQTR protocol error: unknown REQ_RESPONSE code: -1"}),
         "failed to parse REQ_RESPONSE error=WQTR protocol error: unknown REQ_RESPONSE code: -1"},
        {"00 00 00 05 00 00 00",
         control(WqtrControl::Error{"failed to parse REQ_RESPONSE: WQTR protocol error: "
                                    "REQ_RESPONSE payload too short: 7 bytes, expected 8"}),
         "failed to parse REQ_RESPONSE error=WQTR protocol error: REQ_RESPONSE payload too short: "
         "7 bytes, expected 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(decode(MessageCode::ReqResponse, c.payload).primary, c.want);
        // mentions() checks for the text without pinning the log level.
        EXPECT_TRUE(logs.mentions(c.log));
    }
}

// A contract frame both emits ContractAssigned and stores the contract in session.contracts under
// its id.
TEST_F(WqtrFrameDecode, ContractFramesFillTheMap) {
    EXPECT_EQ(decode(MessageCode::Contract, "00 00 00 2A 07 04 41 41 50 4C 00").primary,
              control(WqtrControl::ContractAssigned{42, Contract::stock("AAPL")}));
    EXPECT_EQ(session.contracts.lookup(42), Contract::stock("AAPL"));
    EXPECT_TRUE(logs.has(lvl::debug, "contract assigned id=42 contract=AAPL STOCK"));

    // The same id again replaces the entry.
    decode(MessageCode::Contract, "00 00 00 2A 0F 03 53 50 59 01 01 34 D6 F7 01 00 07 2B F0");
    EXPECT_EQ(session.contracts.lookup(42), Contract::option("SPY", 20240119, true, 470000));
    EXPECT_EQ(session.contracts.snapshot().size(), 1u);

    // A parse failure comes back as an Error event, and is also logged at warn. The event's text
    // is the logged error with a fixed prefix.
    const DecodedFrame bad = decode(MessageCode::Contract, "00 00 00");
    EXPECT_EQ(bad.primary,
              control(WqtrControl::Error{"failed to parse CONTRACT message: WQTR protocol error: "
                                         "CONTRACT payload too short: 3 bytes"}));
    EXPECT_TRUE(logs.has(lvl::warn,
                         "failed to parse CONTRACT message error=WQTR protocol error: CONTRACT "
                         "payload too short: 3 bytes"));
    // A root that is not valid UTF-8 fails the whole contract, so id 7 is never stored, as checked
    // below.
    const DecodedFrame bad_root = decode(MessageCode::Contract, "00 00 00 07 04 01 FF 00");
    EXPECT_EQ(bad_root.primary,
              control(WqtrControl::Error{"failed to parse CONTRACT message: WQTR protocol "
                                         "error: failed to parse contract: contract root is "
                                         "not valid UTF-8"}));
    // A root longer than any contract's (17 bytes) is refused the same way and not stored.
    std::vector<uint8_t> long_root = hex("00 00 00 08 14 11");
    // The 17 'A' bytes form the root, one past the 16-byte limit stated in the error message.
    long_root.insert(long_root.end(), 17, 'A');
    long_root.push_back(0x00);
    EXPECT_EQ(decode(MessageCode::Contract, long_root).primary,
              control(WqtrControl::Error{
                  "failed to parse CONTRACT message: WQTR protocol error: failed to parse "
                  "contract: contract root too long: 17 bytes (max 16)"}));
    // Neither refused frame added an entry, so the map still holds only id 42.
    EXPECT_EQ(session.contracts.snapshot().size(), 1u);
    EXPECT_FALSE(session.contracts.lookup(7));
    EXPECT_FALSE(session.contracts.lookup(8));
}

// Every field gets a distinct value, so each member traces back to its position. For a quote, bid
// is field 4, ask field 8 and date field 11. For a trade, condition is field 7, size 8, price 10,
// records_back 14, price_type 15 and date 16.
TEST_F(WqtrFrameDecode, TickFieldsLandInTheirNamedPlaces) {
    auto fields = [](size_t n) {
        std::vector<int32_t> v(n);
        std::iota(v.begin(), v.end(), 101);  // field i (from 1) holds 100 + i
        return v;
    };
    const auto quote = tick(MessageCode::Quote, 3, fields(11)).primary;
    // std::get throws if the decoder produced a different alternative, and gtest reports that as a
    // failure.
    const auto& q = std::get<WqtrData::Quote>(std::get<WqtrData>(quote->value).value);
    EXPECT_EQ(q, (WqtrData::Quote{3, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}));
    EXPECT_EQ(q.bid, 104);
    EXPECT_EQ(q.ask, 108);
    EXPECT_EQ(q.date, 111);

    // Only the named members are checked, so the remaining fields of the 16 are left unchecked
    // here.
    const auto trade = tick(MessageCode::Trade, 3, fields(16)).primary;
    const auto& t = std::get<WqtrData::Trade>(std::get<WqtrData>(trade->value).value);
    EXPECT_EQ(t.contract_id, 3);
    EXPECT_EQ(t.ms_of_day, 101);
    EXPECT_EQ(t.condition, 107);
    EXPECT_EQ(t.size, 108);
    EXPECT_EQ(t.price, 110);
    EXPECT_EQ(t.records_back, 114);
    EXPECT_EQ(t.price_type, 115);
    EXPECT_EQ(t.date, 116);

    // Open interest takes 3 fields and OHLCVC 9, each copied in order after the contract id.
    EXPECT_EQ(tick(MessageCode::OpenInterest, 3, fields(3)).primary,
              data(WqtrData::OpenInterest{3, 101, 102, 103}));
    EXPECT_EQ(tick(MessageCode::Ohlcvc, 3, fields(9)).primary,
              data(WqtrData::Ohlcvc{3, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
}

// Payloads that do not parse as a tick pass through as RawData. It carries the numeric message
// code (21 for Quote, 22 for Trade) and the raw bytes, even when the payload is empty.
TEST_F(WqtrFrameDecode, PayloadsWithoutATick) {
    EXPECT_EQ(decode(MessageCode::Quote, "").primary, (WqtrEvent{WqtrEvent::RawData{21, {}}}));
    EXPECT_EQ(decode(MessageCode::Trade, "FF AA").primary,
              (WqtrEvent{WqtrEvent::RawData{22, hex("FF AA")}}));
    // This payload yields neither a primary nor a derived event.
    const DecodedFrame marker = decode(MessageCode::Quote, "CE 12 34");
    EXPECT_FALSE(marker.primary);
    EXPECT_FALSE(marker.derived);
}

// Start and Stop each wipe the contract map, the delta skip flag and every seeded bar, so decoding
// afterwards behaves as on a fresh session.
TEST_F(WqtrFrameDecode, MarketOpenAndCloseStartAfresh) {
    struct Case {
        MessageCode code;
        WqtrEvent want;
        const char* log;
    };
    const Case cases[] = {
        {MessageCode::Start, control(WqtrControl::MarketOpen{}), "market open signal received"},
        {MessageCode::Stop, control(WqtrControl::MarketClose{}), "market close signal received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name(c.code));
        // First build up state of every kind: a contract, an open-interest baseline, a seeded bar
        // for contract 7, and the Quote payload that yields no event.
        decode(MessageCode::Contract, "00 00 00 2A 07 04 41 41 50 4C 00");
        decode(MessageCode::OpenInterest, "7B 10 0D");
        tick(MessageCode::Ohlcvc, 7, {1, 100, 100, 100, 100, 1, 1, 8, 20240102});
        decode(MessageCode::Quote, "CE");

        EXPECT_EQ(decode(c.code, "").primary, c.want);
        EXPECT_TRUE(logs.has(lvl::info, c.log));
        EXPECT_TRUE(session.contracts.snapshot().empty());
        EXPECT_FALSE(deltas.skip());
        EXPECT_EQ(deltas.accumulator(7), nullptr);
        // The next open-interest payload decodes to {7, 5, 0, 0}, with nothing carried over from
        // the frame decoded before the reset.
        EXPECT_EQ(decode(MessageCode::OpenInterest, "7B 5D").primary,
                  data(WqtrData::OpenInterest{7, 5, 0, 0}));
        // Clear both so the second case starts from the same state as the first. The encoder and
        // the delta state must agree for tick() to round-trip.
        encoder.clear();
        deltas.clear();
    }
}

// METADATA marks the session authenticated and returns its text as the permissions of
// LoginSuccess. An empty payload still counts as a login.
TEST_F(WqtrFrameDecode, LoginAndServerTexts) {
    session.authenticated = false;
    EXPECT_EQ(decode(MessageCode::Metadata, "61 62 63").primary,
              control(WqtrControl::LoginSuccess{"abc"}));
    EXPECT_TRUE(session.authenticated);
    EXPECT_TRUE(logs.has(lvl::debug, "received METADATA permissions=abc"));

    EXPECT_EQ(decode(MessageCode::Metadata, "").primary, control(WqtrControl::LoginSuccess{""}));

    // Invalid UTF-8 becomes replacement characters, one per maximal invalid sequence.
    EXPECT_EQ(decode(MessageCode::Error, "62 FF 61 E2 82 64 F0 9F 98 80").primary,
              control(WqtrControl::ServerError{"b\xEF\xBF\xBD"
                                               "a\xEF\xBF\xBD"
                                               "d\xF0\x9F\x98\x80"}));
    // Peer text is escaped in the log.
    decode(MessageCode::Error, "6E 6F 0A 22 78");
    // The newline is logged as \x0a and the double quote is backslash-escaped, so a server text
    // cannot split a log line.
    EXPECT_TRUE(logs.has(lvl::warn, "server error message=no\\x0a\\\"x"));
}

// The is_valid check relies on no input containing a real U+FFFD. Given that, input is valid
// exactly when its lossy form has no replacement character.
TEST(WqtrText, LossyTextReplacesEachMaximalInvalidSequence) {
    struct Case {
        const char* bytes;
        const char* want;
    };
    const Case cases[] = {
        {"", ""},
        {"41 C3 A9 E2 82 AC F0 9F 98 80", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // all valid
        {"FF", "\xEF\xBF\xBD"},
        {"C0 80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong: two
        {"ED A0 80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
        {"E2 82 41", "\xEF\xBF\xBD"
                     "A"},                                                    // truncated: one
        {"F0 9F 98", "\xEF\xBF\xBD"},                                         // cut at the end: one
        {"F4 90 80 80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        const auto bytes = hex(c.bytes);
        EXPECT_EQ(quorvane::utf8::lossy(bytes), c.want) << c.bytes;
        EXPECT_EQ(quorvane::utf8::is_valid(bytes),
                  std::string(c.want).find("\xEF\xBF\xBD") == std::string::npos)
            << c.bytes;
    }
}

// Derived bars update the seeded server bar with each trade. Worked through: the trade has size 50
// (field 8) and price 106 (field 10) at ms 34200500. Applied to the bar 100/105/99/104 with volume
// 1000 and count 10, high becomes max(105, 106) = 106, close 106, volume 1000 + 50 = 1050 and
// count 11. Open 100 and low 99 stay as they were.
TEST_F(WqtrFrameDecode, TradesDeriveBarsOnlyOnceSeededAndWhenAsked) {
    const std::vector<int32_t> trade_fields = {34200500, 1,   0, 0, 0, 0, 0, 50,
                                               4,        106, 0, 0, 0, 0, 8, 20240102};
    const std::vector<int32_t> server_bar = {34200000, 100, 105, 99, 104, 1000, 10, 8, 20240102};

    // No bar has been seeded for contract 5 yet, so the trade decodes but nothing is derived from
    // it.
    DecodedFrame before = tick(MessageCode::Trade, 5, trade_fields);
    EXPECT_TRUE(before.primary);
    EXPECT_FALSE(before.derived);

    // Seeding happens whether or not bars are derived.
    EXPECT_EQ(tick(MessageCode::Ohlcvc, 5, server_bar, false).primary,
              data(WqtrData::Ohlcvc{5, 34200000, 100, 105, 99, 104, 1000, 10, 8, 20240102}));
    DecodedFrame off = tick(MessageCode::Trade, 5, trade_fields, false);
    EXPECT_FALSE(off.derived);
    // Count still at 10 shows that a trade decoded with derive off leaves the seeded accumulator
    // alone.
    EXPECT_EQ(deltas.accumulator(5)->bar.count, 10);  // untouched

    DecodedFrame on = tick(MessageCode::Trade, 5, trade_fields);
    EXPECT_TRUE(
        std::holds_alternative<WqtrData::Trade>(std::get<WqtrData>(on.primary->value).value));
    EXPECT_EQ(on.derived,
              data(WqtrData::Ohlcvc{5, 34200500, 100, 106, 99, 106, 1050, 11, 8, 20240102}));

    // Another contract has no bar of its own.
    EXPECT_FALSE(tick(MessageCode::Trade, 6, trade_fields).derived);
}

// Each of these codes yields no event and is only logged at trace. The session flags keep the
// values they had, even for Connected and Reconnected.
TEST_F(WqtrFrameDecode, OtherCodesAreDropped) {
    const MessageCode ignored[] = {
        MessageCode::Credentials, MessageCode::SessionToken,
        MessageCode::Info,        MessageCode::Connected,
        MessageCode::Ping,        MessageCode::Reconnected,
        MessageCode::Restart,     MessageCode::RemoveQuote,
        MessageCode::RemoveTrade, MessageCode::RemoveOpenInterest,
    };
    for (MessageCode code : ignored) {
        SCOPED_TRACE(name(code));
        const DecodedFrame out = decode(code, "00 01 02");
        EXPECT_FALSE(out.primary);
        EXPECT_FALSE(out.derived);
        EXPECT_TRUE(
            logs.has(lvl::trace, "ignoring unhandled frame type code=" + std::string(name(code))));
    }
    EXPECT_TRUE(session.authenticated);
    EXPECT_FALSE(session.shutdown);
}
