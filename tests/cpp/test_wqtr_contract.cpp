/*
 * Checks the WQTR contract codec and the request builders in protocol. Each contract is encoded
 * with to_bytes, printed with to_string and decoded again with from_bytes, and all three must
 * match fixed forms. Decoding failures are compared by kind, by the number they carry and by text,
 * and inputs that break two rules at once fix the order in which from_bytes checks them. The
 * payload builders are compared byte for byte, and parse_contract_message is checked both for its
 * leading id and for how it wraps contract errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane/wqtr/contract.hpp"
#include "quorvane/wqtr/protocol.hpp"
#include "support/wqtr_test_streams.hpp"

using namespace quorvane::wqtr;
using quorvane::Result;
using quorvane::testing::hex;
using vxbe::SecType;
using Kind = ContractParseError::Kind;

namespace {

// On failure the EXPECT records it and an empty vector comes back, so the caller's comparison
// fails as well instead of value() being read from an error.
std::vector<uint8_t> bytes_of(const Contract& c) {
    Result<std::vector<uint8_t>> r = c.to_bytes();
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<uint8_t>{};
}

// Aggregate initialisation takes any mix of the optional fields, which Contract::stock and
// Contract::option cannot express: an option with no is_call, or a stock carrying a strike.
Contract make(std::string root, SecType type, std::optional<int32_t> expiration = {},
              std::optional<bool> is_call = {}, std::optional<int32_t> strike = {}) {
    return {std::move(root), type, expiration, is_call, strike};
}

}  // namespace

// Each case goes contract, then bytes, then text, then back to a contract. The decoded contract
// can differ from the one encoded: absent option fields come back filled in, and a stock's option
// fields come back dropped.
TEST(WqtrContract, ByteAndTextForms) {
    struct Case {
        Contract contract;
        const char* bytes;
        const char* text;
        Contract decoded;  // options decode with every field present
    };
    // Kept in one variable because it is both the input and the expected decoded result of its
    // case.
    const Contract spy = Contract::option("SPY", 20240119, true, 470000);
    const Case cases[] = {
        {Contract::stock("AAPL"), "07 04 41 41 50 4C 00", "AAPL STOCK", Contract::stock("AAPL")},
        {spy, "0F 03 53 50 59 01 01 34 D6 F7 01 00 07 2B F0", "SPY OPTION 20240119 C 470000", spy},
        {make("VIX", SecType::Index), "06 03 56 49 58 02", "VIX INDEX",
         make("VIX", SecType::Index)},
        {make("SOFR", SecType::Rate), "07 04 53 4F 46 52 03", "SOFR RATE",
         make("SOFR", SecType::Rate)},
        // Absent option fields travel as zeros (a put) and print the same way.
        {make("QQQ", SecType::Option), "0F 03 51 51 51 01 00 00 00 00 00 00 00 00 00",
         "QQQ OPTION 0 P 0", Contract::option("QQQ", 0, false, 0)},
        {make("QQQ", SecType::Option, 20250620, {}, -5),
         "0F 03 51 51 51 01 01 34 FF FC 00 FF FF FF FB", "QQQ OPTION 20250620 P -5",
         Contract::option("QQQ", 20250620, false, -5)},
        // Option fields of a stock are not sent.
        {make("MSFT", SecType::Stock, 20240119, true, 1), "07 04 4D 53 46 54 00", "MSFT STOCK",
         Contract::stock("MSFT")},
    };
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the case's text form.
        SCOPED_TRACE(c.text);
        const std::vector<uint8_t> bytes = bytes_of(c.contract);
        EXPECT_EQ(bytes, hex(c.bytes));
        EXPECT_EQ(c.contract.to_string(), c.text);
        // The bytes that were just encoded are decoded again, so the round trip is tested as well
        // as the fixed hex.
        const auto decoded = Contract::from_bytes(bytes);
        ASSERT_TRUE(std::holds_alternative<DecodedContract>(decoded));
        // consumed must equal the full encoded size: a contract read back alone uses every byte it
        // was written as.
        EXPECT_EQ(std::get<DecodedContract>(decoded), (DecodedContract{c.decoded, bytes.size()}));
    }
}

// Each input breaks a rule, and the expected kind shows which check wins. Data shorter than its
// first byte is TooShort before anything else. A root over 16 bytes is refused before its bytes
// are checked as UTF-8. Invalid UTF-8 is refused before the security type is read. A cut-short
// option is found only after all of these.
TEST(WqtrContract, DecodeChecksInOrder) {
    struct Case {
        const char* bytes;
        // Equality covers both the kind and its number (the total size, the root length or the
        // type code), so both must match.
        ContractParseError want;
        const char* text;
    };
    const Case cases[] = {
        {"", {Kind::TooShort}, "contract data too short"},
        {"08 04 41 41 50 4C 00",
         {Kind::TooShort},
         "contract data too short"},  // first byte > input
        {"02 00", {Kind::InvalidTotalSize, 2}, "invalid contract total_size: 2"},
        {"04 05 41 41 41 41 41 00", {Kind::InvalidTotalSize, 4}, "invalid contract total_size: 4"},
        // A root over 16 bytes: no contract has one (17 bytes of 'A').
        {"14 11 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 00",
         {Kind::RootTooLong, 17},
         "contract root too long: 17 bytes (max 16)"},
        {"14 11 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00",
         {Kind::RootTooLong, 17},
         "contract root too long: 17 bytes (max 16)"},  // before the UTF-8 check
        {"04 01 FF 00", {Kind::InvalidUtf8}, "contract root is not valid UTF-8"},
        {"05 02 C3 28 00", {Kind::InvalidUtf8}, "contract root is not valid UTF-8"},
        {"05 01 41 07 00", {Kind::UnknownSecType, 7}, "unknown sec_type code: 7"},
        {"06 01 41 01 00 00", {Kind::TooShort}, "contract data too short"},  // option cut short
        // The UTF-8 check comes before the security type.
        {"04 01 FF 09", {Kind::InvalidUtf8}, "contract root is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto got = Contract::from_bytes(hex(c.bytes));
        // Checked before std::get so that a decode which wrongly succeeds fails the test instead
        // of throwing.
        ASSERT_TRUE(std::holds_alternative<ContractParseError>(got));
        EXPECT_EQ(std::get<ContractParseError>(got), c.want);
        EXPECT_EQ(std::get<ContractParseError>(got).to_string(), c.text);
    }
}

// consumed is the first byte and not the number of bytes read. The option input reads its call,
// expiration and strike fields well past its stated size of 4, yet it reports 4.
TEST(WqtrContract, ConsumedIsTheStatedTotalSize) {
    // Trailing bytes are not the contract's; an option reads its fields past a short total size.
    const auto stock = Contract::from_bytes(hex("07 04 41 41 50 4C 00 99 99"));
    // std::get throws if the decode failed, and gtest reports that as a failure of this test.
    EXPECT_EQ(std::get<DecodedContract>(stock).consumed, 7u);
    const auto option = Contract::from_bytes(hex("04 01 41 01 00 00 00 01 01 00 00 00 02"));
    ASSERT_TRUE(std::holds_alternative<DecodedContract>(option));
    EXPECT_EQ(std::get<DecodedContract>(option),
              (DecodedContract{Contract::option("A", 1, true, 2), 4}));
    // Any non-zero call byte is a call; a multi-byte UTF-8 root is kept as is.
    const auto call = Contract::from_bytes(hex("0E 02 C3 A9 01 00 00 00 00 07 00 00 00 00"));
    // The root bytes come back unchanged, and the call byte of 07 gives is_call true.
    EXPECT_EQ(std::get<DecodedContract>(call).contract, Contract::option("\xC3\xA9", 0, true, 0));
}

// The longest allowed root sets kMaxContractBytes. The subscribe payload is a 4-byte id followed
// by the contract, so the 32 bytes here are 4 + 28.
TEST(WqtrContract, RootLimitIs16Bytes) {
    const Contract longest = Contract::option(std::string(16, 'X'), 20240119, true, 1);
    EXPECT_EQ(bytes_of(longest).size(), kMaxContractBytes);
    Result<std::vector<uint8_t>> payload = protocol::build_subscribe_payload(1, longest);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(payload.value().size(), 32u);
    // The longest root decodes too.
    const auto decoded = Contract::from_bytes(bytes_of(longest));
    ASSERT_TRUE(std::holds_alternative<DecodedContract>(decoded));
    EXPECT_EQ(std::get<DecodedContract>(decoded).contract, longest);

    // One byte past the limit. Both to_bytes and build_subscribe_payload refuse it with the same
    // protocol-error text.
    const Contract too_long = Contract::stock(std::string(17, 'X'));
    const char* want = "WQTR protocol error: contract root too long: 17 bytes (max 16)";
    ASSERT_FALSE(too_long.to_bytes().ok());
    // to_bytes is called again here, so each call must give the error, not only the first.
    EXPECT_EQ(too_long.to_bytes().error().to_string(), want);
    Result<std::vector<uint8_t>> refused = protocol::build_subscribe_payload(1, too_long);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), want);
}

// The id is written as 4 big-endian signed bytes, so -2 becomes FF FF FF FE. Full trades is the id
// followed by one type byte. Stop and ping are each a single zero byte.
TEST(WqtrProtocol, RequestPayloads) {
    EXPECT_EQ(protocol::build_subscribe_payload(7, Contract::stock("AAPL")).value(),
              hex("00 00 00 07 07 04 41 41 50 4C 00"));
    EXPECT_EQ(protocol::build_subscribe_payload(-2, Contract::stock("A")).value(),
              hex("FF FF FF FE 04 01 41 00"));
    EXPECT_EQ(protocol::build_full_trades_payload(1, SecType::Option), hex("00 00 00 01 01"));
    EXPECT_EQ(protocol::build_stop_payload(), hex("00"));
    EXPECT_EQ(protocol::build_ping_payload(), hex("00"));

    // Three bytes come before the email, the last two of them its length, big-endian. The password
    // follows with no length: 3 + 5 + 2 = 10 bytes.
    EXPECT_EQ(protocol::build_credentials_payload("a@b.c", "pw"),
              hex("00 00 05 61 40 62 2E 63 70 77"));
    // A 200-byte email is written with the length bytes 00 C8, and 3 + 200 + 1 = 204.
    const auto long_email = protocol::build_credentials_payload(std::string(200, 'e'), "p");
    EXPECT_EQ(long_email.size(), 204u);
    EXPECT_EQ(long_email[1], 0x00);
    EXPECT_EQ(long_email[2], 0xC8);
}

// Each subscription kind has a name, a code that subscribes and a code that removes the
// subscription.
TEST(WqtrProtocol, SubscriptionKindsAndCodes) {
    struct Case {
        SubscriptionKind kind;
        const char* name;
        MessageCode subscribe, unsubscribe;
    };
    const Case cases[] = {
        {SubscriptionKind::Quote, "Quote", MessageCode::Quote, MessageCode::RemoveQuote},
        {SubscriptionKind::Trade, "Trade", MessageCode::Trade, MessageCode::RemoveTrade},
        {SubscriptionKind::OpenInterest, "OpenInterest", MessageCode::OpenInterest,
         MessageCode::RemoveOpenInterest},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name(c.kind), c.name);
        EXPECT_EQ(subscribe_code(c.kind), c.subscribe);
        EXPECT_EQ(unsubscribe_code(c.kind), c.unsubscribe);
    }
}

// The payload is a 4-byte signed id followed by a contract, so FF FF FF FF reads as -1.
TEST(WqtrProtocol, ContractMessage) {
    Result<ContractMessage> ok =
        protocol::parse_contract_message(hex("00 00 00 2A 07 04 41 41 50 4C 00"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->id, 42);
    EXPECT_EQ(ok->contract, Contract::stock("AAPL"));
    EXPECT_EQ(protocol::parse_contract_message(hex("FF FF FF FF 04 01 41 02")).value().id, -1);

    struct Case {
        const char* payload;
        const char* text;
    };
    // Four bytes or fewer hold no contract and give a size error. Errors from the contract itself
    // keep their own text behind the prefix "failed to parse contract:".
    const Case failures[] = {
        {"00 00 00 2A", "WQTR protocol error: CONTRACT payload too short: 4 bytes"},
        {"", "WQTR protocol error: CONTRACT payload too short: 0 bytes"},
        {"00 00 00 2A 09",
         "WQTR protocol error: failed to parse contract: contract data too short"},
        {"00 00 00 2A 05 01 41 07 00",
         "WQTR protocol error: failed to parse contract: unknown sec_type code: 7"},
    };
    for (const Case& c : failures) {
        Result<ContractMessage> r = protocol::parse_contract_message(hex(c.payload));
        ASSERT_FALSE(r.ok()) << c.payload;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}
