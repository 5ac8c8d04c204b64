/*
 * Tests how login data becomes text and back: the login request's JSON, the reply parser's strict
 * reading of the session reply, the checks on the session id's UUID forms and its short log
 * prefix, and the permit count derived from a user's subscription tiers. Parsing feeds the token:
 * `SessionToken::from_response` takes an `AuthResponse` and refuses it with the same fault text
 * `uuid_text_fault` gives. Error cases are checked for kind `Auth` and, where it matters, for
 * their exact message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "quorvane/auth/login_types.hpp"

using namespace quorvane::ostrel;
using quorvane::Credentials;
using quorvane::ErrorKind;

namespace {

constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Builds a reply with `sessionId` first, adding a comma only when `members` is non-empty:
// `reply("")` gives just the id object, while `reply("\"sessionId\":...")` yields a duplicated
// key, which the refusal tests rely on.
std::string reply(const std::string& members) {
    return std::string("{\"sessionId\":\"") + kUuid + "\"" + (members.empty() ? "" : ",") +
           members + "}";
}

// The first member is left empty (the email, as `full.email` below shows); the four tiers follow
// in reply order: stock, options, indices, interest rate.
AuthUser user(std::optional<int32_t> stock, std::optional<int32_t> options,
              std::optional<int32_t> indices, std::optional<int32_t> rate) {
    return AuthUser{std::nullopt, stock, options, indices, rate};
}

}  // namespace

TEST(AuthRequest, CompactJsonInKeyOrder) {
    const Credentials creds(" User@X.com ", "p\"a\\s\ns\x01w\xc3\xb6rd\b\f\r\tend");
    EXPECT_EQ(AuthRequest(creds).to_json(),
              "{\"email\":\"user@x.com\",\"password\":"
              "\"p\\\"a\\\\s\\ns\\u0001w\xc3\xb6rd\\b\\f\\r\\tend\"}");
    // The request only refers to the credentials' texts.
    const AuthRequest request(creds);
    // Equal data pointers show the request views the password rather than copying it, so the
    // credentials must outlive the request.
    EXPECT_EQ(request.password.data(), creds.password().data());
    // Ill-formed bytes cannot make the body invalid JSON.
    const Credentials ill_formed("a", "x\xffy");
    // The invalid byte 0xFF is written as the three-byte UTF-8 form of U+FFFD, so the output stays
    // valid JSON.
    EXPECT_EQ(AuthRequest(ill_formed).to_json(),
              "{\"email\":\"a\",\"password\":\"x\xef\xbf\xbdy\"}");
}

TEST(AuthResponse, ReadsWellFormedReplies) {
    struct Case {
        std::string body;
        std::optional<AuthUser> user;
        std::optional<std::string> created;
    };
    AuthUser full = user(3, 5, std::nullopt, -1);
    full.email = "a@b.c";
    // A `null` user or `sessionCreated` reads as absent, surrounding white space is allowed, and
    // an empty user object gives an `AuthUser` with every field empty.
    const Case cases[] = {
        {reply(""), std::nullopt, std::nullopt},
        {" \n\t" + reply("\"user\":null,\"sessionCreated\":null") + " \r\n", std::nullopt,
         std::nullopt},
        {reply("\"user\":{}"), AuthUser{}, std::nullopt},
        {reply("\"user\":{\"email\":\"a@b.c\",\"stockSubscription\":3,\"optionsSubscription\":5,"
               "\"indicesSubscription\":null,\"interestRateSubscription\":-1}"),
         full, std::nullopt},
        // Escapes are decoded.
        {reply("\"sessionCreated\":\"2024\\u002d01-02\\tx\""), std::nullopt, "2024-01-02\tx"},
        // Unknown keys with any value are skipped, also when they nest recognised names, and may
        // repeat; keys are matched exactly.
        {"{\"meta\":{\"sessionId\":1,\"user\":[{\"sessionId\":null}]},\"SessionId\":\"x\","
         "\"sessionId\":\"" +
             std::string(kUuid) +
             "\",\"list\":[[],{},1.5e3,true,null],\"meta\":0,"
             "\"user\":{\"stocksubscription\":1.5,\"x\":{\"stockSubscription\":\"no\"},"
             "\"optionsSubscription\":2,\"email\":null}}",
         user(std::nullopt, 2, std::nullopt, std::nullopt), std::nullopt},
        {reply("\"user\":{\"stockSubscription\":2147483647,\"optionsSubscription\":-2147483648,"
               "\"indicesSubscription\":-0}"),
         user(INT32_MAX, INT32_MIN, 0, std::nullopt), std::nullopt},
    };
    // Every case must parse and keep `kUuid` as the session id, whatever else the body holds.
    for (const Case& c : cases) {
        auto r = AuthResponse::parse(c.body);
        ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
        EXPECT_EQ(r->session_id, kUuid);
        EXPECT_EQ(r->user, c.user) << c.body;
        EXPECT_EQ(r->session_created, c.created) << c.body;
    }
}

TEST(AuthResponse, RefusesMalformedReplies) {
    // Refused: duplicate known keys (even when both are null), wrong value types, number forms
    // that are not plain integers (3.0, 3e0), values outside int32, trailing or doubled data,
    // truncation, a trailing comma, invalid UTF-8, and a leading byte-order mark.
    const std::string bodies[] = {
        "",
        "null",
        "[]",
        "\"" + std::string(kUuid) + "\"",
        "{}",
        "{\"SessionId\":\"" + std::string(kUuid) + "\"}",
        "{\"sessionId\":null}",
        "{\"sessionId\":42}",
        "{\"sessionId\":[\"" + std::string(kUuid) + "\"]}",
        reply("\"sessionId\":\"" + std::string(kUuid) + "\""),
        reply("\"user\":null,\"user\":null"),
        reply("\"sessionCreated\":\"a\",\"sessionCreated\":\"a\""),
        reply("\"user\":{\"email\":null,\"email\":null}"),
        reply("\"user\":{\"stockSubscription\":1,\"stockSubscription\":1}"),
        reply("\"user\":\"x\""),
        reply("\"user\":[]"),
        reply("\"user\":true"),
        reply("\"sessionCreated\":1"),
        reply("\"user\":{\"email\":7}"),
        reply("\"user\":{\"stockSubscription\":3.0}"),
        reply("\"user\":{\"stockSubscription\":3e0}"),
        reply("\"user\":{\"stockSubscription\":\"3\"}"),
        reply("\"user\":{\"stockSubscription\":true}"),
        reply("\"user\":{\"stockSubscription\":4294967296}"),
        reply("\"user\":{\"stockSubscription\":2147483648}"),
        reply("\"user\":{\"interestRateSubscription\":-2147483649}"),
        reply("\"user\":{\"optionsSubscription\":99999999999999999999999}"),
        reply("\"user\":{\"optionsSubscription\":{}}"),
        reply("") + " x",
        reply("") + reply(""),
        reply("").substr(0, 20),
        "{\"sessionId\":\"bad\xff\"}",
        "{\"sessionId\":\"" + std::string(kUuid) + "\",}",
        "\xEF\xBB\xBF" + reply(""),  // a byte-order mark is neither white space nor JSON
    };
    // Each refusal must be an `Auth` error with a non-empty message.
    for (const std::string& body : bodies) {
        auto r = AuthResponse::parse(body);
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error().kind(), ErrorKind::Auth);
        EXPECT_FALSE(r.error().message().empty());
    }
    // `reply` already writes `sessionId`, so a second one is a duplicate; a key that differs only
    // in case counts as missing.
    EXPECT_EQ(AuthResponse::parse(reply("\"sessionId\":\"x\"")).error().message(),
              "duplicate field `sessionId`");
    EXPECT_EQ(AuthResponse::parse("{\"SessionId\":\"x\"}").error().message(),
              "missing field `sessionId`");
}

TEST(SessionToken, UuidTextForms) {
    // Accepted forms: hyphenated in either case, 32 bare digits, braced, and `urn:uuid:` with a
    // lower-case prefix (the digits may be upper case); the all-zero id is checked for form only.
    const std::string valid[] = {
        kUuid,
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-BB680E5FE0C8",
        "00000000-0000-0000-0000-000000000000",
    };
    for (const std::string& id : valid) {
        EXPECT_EQ(uuid_text_fault(id), std::nullopt) << id;
        auto token = SessionToken::from_response(AuthResponse{id, {}, {}});
        ASSERT_TRUE(token.ok()) << id;
        EXPECT_EQ(token->id(), id);  // kept exactly as received
    }
    // Refused: wrong digit counts, misplaced hyphens, non-hex digits, unbalanced or wrong
    // brackets, braces around bare digits, an upper-case or bare-digit urn form, leading space,
    // and a non-ASCII character.
    const std::string invalid[] = {
        "",
        "67e5504410b1426f9247bb680e5fe0c",    // 31 digits
        "67e5504410b1426f9247bb680e5fe0c8a",  // 33 digits
        "67e5504-410b1-426f-9247-bb680e5fe0c8",
        "67e55044-10b1-426f-9247-bb680e5fe0c8-",
        "67e55044-10b1-426f-9247-bb680e5fe0g8",
        "67e5504410b1426f9247bb680e5fe0cg",
        "67e55044+10b1-426f-9247-bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8",
        "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
        "{67e5504410b1426f9247bb680e5fe0c8}",
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        " 67e55044-10b1-426f-9247-bb680e5fe0c",
        "67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",
    };
    for (const std::string& id : invalid) {
        const std::optional<std::string> fault = uuid_text_fault(id);
        ASSERT_TRUE(fault.has_value()) << id;
        auto token = SessionToken::from_response(AuthResponse{id, {}, {}});
        ASSERT_FALSE(token.ok()) << id;
        EXPECT_EQ(token.error().kind(), ErrorKind::Auth);
        // The token's error wraps the fault text: "invalid session UUID '<id>': <fault>".
        EXPECT_EQ(token.error().message(), "invalid session UUID '" + id + "': " + *fault);
    }
    // The 'g' sits at zero-based index 34 of the 36 characters, so the reported position counts
    // from one.
    EXPECT_EQ(*uuid_text_fault("67e55044-10b1-426f-9247-bb680e5fe0g8"),
              "invalid character: expected a hexadecimal digit, found 'g' at position 35");
    // The accepted lengths are 36 hyphenated, 32 bare, 38 braced (36 + 2) and 45 with `urn:uuid:`
    // (36 + 9).
    EXPECT_EQ(*uuid_text_fault("abc"),
              "invalid length: expected 32, 36, 38 or 45 characters, found 3");
}

TEST(SessionToken, LogPrefixIsEightCharacters) {
    auto token = SessionToken::from_response(AuthResponse{kUuid, {}, {}});
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->log_prefix(), "67e55044");
    // The prefix counts characters, not bytes: nine two-byte characters (18 bytes) cut to eight
    // (16 bytes), and a shorter id is kept whole.
    EXPECT_EQ(session_id_prefix("abc"), "abc");
    EXPECT_EQ(session_id_prefix(
                  "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
              "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(AuthUser, PermitCountFromHighestTier) {
    struct Case {
        AuthUser user;
        uint64_t permits;
    };
    // The count is 2 raised to the highest tier present. Zero, negative or absent tiers give 1:
    // for example, (-5, 2) gives 4, and (3, 5, -, 1) gives 2^5 = 32. Any tier above 60 stays at
    // 2^60.
    const Case cases[] = {
        {AuthUser{}, 1},
        {user(3, 5, std::nullopt, 1), 32},
        {user(0, std::nullopt, std::nullopt, std::nullopt), 1},
        {user(std::nullopt, std::nullopt, 2, std::nullopt), 4},
        {user(-1, -7, std::nullopt, std::nullopt), 1},
        {user(-5, 2, std::nullopt, std::nullopt), 4},
        {user(INT32_MIN, std::nullopt, std::nullopt, std::nullopt), 1},
        {user(std::nullopt, std::nullopt, std::nullopt, 60), uint64_t{1} << 60},
        // Beyond the defined range the count stays at its ceiling instead of shifting too far.
        {user(61, std::nullopt, std::nullopt, std::nullopt), uint64_t{1} << 60},
        {user(64, std::nullopt, std::nullopt, std::nullopt), uint64_t{1} << 60},
        {user(INT32_MAX, 1, std::nullopt, std::nullopt), uint64_t{1} << 60},
    };
    for (const Case& c : cases) EXPECT_EQ(c.user.max_concurrent_requests(), c.permits);
}
