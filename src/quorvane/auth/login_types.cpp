/*
 * Turns the login's JSON reply into an AuthResponse by feeding parser events to ReplyReader,
 * writes the login request body, and checks session ids as UUID texts. ReplyReader tracks four
 * things: the nesting level, the member whose value comes next, a bit set of members already seen,
 * and a skip depth for unknown values. Every event handler consults these before storing anything.
 * AuthResponse::parse drives the reader and turns its fault into Error::Auth, and the UUID check
 * reports the first wrong character with its 1-based position.
 */
#include "quorvane/auth/login_types.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace quorvane::ostrel {
namespace {

// ---- reading the reply
// ---------------------------------------------------------------------------

enum class Member : uint8_t {
    // The order matters: each member's position is its bit in ReplyReader's seen set, and is_tier
    // relies on Stock through InterestRate being contiguous. Unknown marks a value to skip; None
    // means no member value is pending.
    SessionId,
    User,
    SessionCreated,  // reply members
    Email,
    Stock,
    Options,
    Indices,
    InterestRate,  // user members
    Unknown,
    None,
};

struct Key {
    std::string_view name;
    Member member;
};
constexpr std::array kReplyKeys = {
    Key{"sessionId", Member::SessionId},
    Key{"user", Member::User},
    Key{"sessionCreated", Member::SessionCreated},
};
constexpr std::array kUserKeys = {
    Key{"email", Member::Email},
    Key{"stockSubscription", Member::Stock},
    Key{"optionsSubscription", Member::Options},
    Key{"indicesSubscription", Member::Indices},
    Key{"interestRateSubscription", Member::InterestRate},
};

// Exact, case-sensitive match, so "SessionId" yields Unknown and its value is skipped.
template <size_t N>
Member lookup(const std::array<Key, N>& keys, std::string_view name) {
    for (const Key& k : keys)
        if (k.name == name) return k.member;
    return Member::Unknown;
}

bool is_tier(Member m) { return m >= Member::Stock && m <= Member::InterestRate; }

using Json = nlohmann::json;

// Streams the reply into an AuthResponse: no document tree is built, repeats of a recognised key
// are caught (a tree would keep only the last), and unknown values of any shape are skipped.
class ReplyReader final : public nlohmann::json_sax<Json> {
public:
    // `out` must outlive the reader; the user object and the session id are gathered in members
    // and moved into `out` only when their object closes.
    explicit ReplyReader(AuthResponse& out) : out_(out) {}

    const std::string& fault() const { return fault_; }

    // Null for any member but sessionId leaves the field empty, so "user": null gives no user; a
    // bare null as the whole document fails in top().
    bool null() override {
        if (skipping()) return true;
        if (pending_ == Member::SessionId) return fail("sessionId must be a string");
        return top() && consumed();  // every other member treats null as absent
    }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t v) override {
        return integer(v >= INT32_MIN && v <= INT32_MAX, v);
    }
    // Above INT32_MAX the value is replaced by 0, which integer() never stores since it fails on
    // fits_i32 first; e.g. 3000000000 for stockSubscription reports the range fault.
    bool number_unsigned(number_unsigned_t v) override {
        return integer(v <= INT32_MAX, v <= INT32_MAX ? static_cast<int64_t>(v) : 0);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar("a fraction"); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    // Only the three text members store a string; under an unknown key it is dropped, and for a
    // tier or "user" it is refused as the wrong type.
    bool string(string_t& v) override {
        if (skipping()) return true;
        switch (pending_) {
            case Member::SessionId: session_id_ = std::move(v); break;
            case Member::SessionCreated: out_.session_created = std::move(v); break;
            case Member::Email: user_.email = std::move(v); break;
            case Member::Unknown: break;
            default: return scalar("a string");
        }
        return consumed();
    }

    // The first object opens the reply, an object after "user" opens the user level with a fresh
    // AuthUser, and any other object is skipped (unknown key) or refused by container().
    bool start_object(std::size_t) override {
        if (skipping()) return ++skip_, true;
        if (level_ == Level::Start) return level_ = Level::Reply, true;
        if (pending_ == Member::User) {
            pending_ = Member::None;
            level_ = Level::User;
            user_ = AuthUser{};
            return true;
        }
        return container("an object");
    }
    bool start_array(std::size_t) override {
        if (skipping()) return ++skip_, true;
        return container("an array");
    }
    bool end_array() override { return --skip_, true; }  // only skipped arrays are ever entered

    // At User level a closing brace returns to the reply; at Reply level it ends the document,
    // which must have had sessionId. A skipped object only lowers the depth.
    bool end_object() override {
        if (skipping()) return --skip_, true;
        if (level_ == Level::User) {
            out_.user = std::move(user_);
            level_ = Level::Reply;
            return consumed();
        }
        if (!seen(Member::SessionId)) return fail("missing field `sessionId`");
        out_.session_id = std::move(session_id_);
        level_ = Level::Done;
        return true;
    }

    // The level picks the key table, so "email" at the reply level or "sessionId" inside user
    // counts as unknown and is skipped.
    bool key(string_t& k) override {
        if (skipping()) return true;
        pending_ = level_ == Level::User ? lookup(kUserKeys, k) : lookup(kReplyKeys, k);
        if (pending_ == Member::Unknown) return true;
        const uint32_t bit = 1u << static_cast<unsigned>(pending_);
        // One set serves both levels: the members differ, and "user" itself can appear only once.
        if (seen_ & bit) return fail("duplicate field `" + k + "`");
        seen_ |= bit;
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        if (fault_.empty()) fault_ = e.what();
        return false;
    }

private:
    enum class Level : uint8_t { Start, Reply, User, Done };

    bool skipping() const { return skip_ > 0; }
    bool seen(Member m) const { return seen_ & (1u << static_cast<unsigned>(m)); }
    bool fail(std::string text) {
        fault_ = std::move(text);
        return false;
    }
    bool consumed() {
        pending_ = Member::None;
        return true;
    }
    // A scalar anywhere but as the value of a member is refused: the reply must be an object.
    bool top() { return level_ != Level::Start || fail("expected a JSON object"); }

    // Used for booleans, fractions, misplaced strings and numbers: accepted while skipping,
    // refused at the top, dropped under an unknown key, else a fault naming the key, e.g. "email
    // must not be a boolean".
    bool scalar(const char* what) {
        if (skipping()) return true;
        if (!top()) return false;
        if (pending_ == Member::Unknown) return consumed();
        return fail(name(pending_) + " must not be " + what);
    }
    // Starts skipping an unknown member's object or array at depth 1; nested containers raise the
    // depth and their ends lower it back to 0.
    bool container(const char* what) {
        if (!top()) return false;
        if (pending_ != Member::Unknown) return fail(name(pending_) + " must not be " + what);
        pending_ = Member::None;
        skip_ = 1;
        return true;
    }
    // Only a tier takes a number; the range check comes before the store, so an out-of-range value
    // is never narrowed.
    bool integer(bool fits_i32, int64_t v) {
        if (skipping() || !is_tier(pending_)) return scalar("a number");
        if (!fits_i32) return fail(name(pending_) + " is outside the signed 32-bit range");
        tier(pending_) = static_cast<int32_t>(v);
        return consumed();
    }

    std::optional<int32_t>& tier(Member m) {
        switch (m) {
            case Member::Stock: return user_.stock_subscription;
            case Member::Options: return user_.options_subscription;
            case Member::Indices: return user_.indices_subscription;
            default: return user_.interest_rate_subscription;
        }
    }

    static std::string name(Member m) {
        for (const Key& k : kReplyKeys)
            if (k.member == m) return std::string(k.name);
        for (const Key& k : kUserKeys)
            if (k.member == m) return std::string(k.name);
        return "value";
    }

    AuthResponse& out_;
    AuthUser user_;
    std::string session_id_;
    std::string fault_;
    Level level_ = Level::Start;
    Member pending_ = Member::None;
    uint32_t seen_ = 0;
    size_t skip_ = 0;  // nesting depth inside an unknown member's value
};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A printable ASCII byte is shown quoted, any other as hex: 'g' at index 3 gives "found 'g' at
// position 4", byte 0x7f gives "found 0x7f".
std::string char_fault(char c, size_t position, const char* expected) {
    const auto byte = static_cast<unsigned char>(c);
    char found[8];
    std::snprintf(found, sizeof found, byte >= 0x20 && byte < 0x7f ? "'%c'" : "0x%02x", byte);
    return std::string("invalid character: expected ") + expected + ", found " + found +
           " at position " + std::to_string(position + 1);
}

// Checks `s` for hexadecimal digits, with hyphens exactly at `hyphens`; `offset` places
// positions in the whole text.
std::optional<std::string> digits_fault(std::string_view s, size_t offset,
                                        std::initializer_list<size_t> hyphens) {
    for (size_t i = 0; i < s.size(); ++i) {
        const bool hyphen = std::find(hyphens.begin(), hyphens.end(), i) != hyphens.end();
        if (hyphen ? s[i] == '-' : is_hex(s[i])) continue;
        return char_fault(s[i], offset + i, hyphen ? "'-'" : "a hexadecimal digit");
    }
    return std::nullopt;
}

std::optional<std::string> hyphenated_fault(std::string_view s, size_t offset) {
    return digits_fault(s, offset, {8, 13, 18, 23});
}

}  // namespace

// ordered_json keeps email before password; indent -1 writes compactly, and ensure_ascii false
// leaves non-ASCII text as UTF-8.
std::string AuthRequest::to_json() const {
    // Ill-formed UTF-8 is written as U+FFFD (each maximal ill-formed subpart), so the body is
    // always valid JSON.
    const nlohmann::ordered_json body = {{"email", std::string(email)},
                                         {"password", std::string(password)}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Tiers 3 and 5 give 1 << 5 = 32; a tier of -2 gives 1, a tier of 100 gives 2^60, no tiers give 1.
uint64_t AuthUser::max_concurrent_requests() const {
    std::optional<int32_t> top;
    for (const auto& t : {stock_subscription, options_subscription, indices_subscription,
                          interest_rate_subscription})
        if (t && (!top || *t > *top)) top = t;
    if (!top) return 1;
    // A negative or enormous tier must not become an undefined shift or a zero count.
    return uint64_t{1} << std::clamp(*top, 0, kMaxPermitTier);
}

// The reader's fault, its own or the library's, becomes the message; "malformed reply" covers a
// failure that left none.
Result<AuthResponse> AuthResponse::parse(std::string_view body) {
    // The JSON library would skip a byte-order mark; only white space may surround the object.
    if (body.starts_with("\xEF\xBB\xBF")) return Error::auth("unexpected byte-order mark");
    AuthResponse response;
    ReplyReader reader(response);
    if (!Json::sax_parse(body.data(), body.data() + body.size(), &reader))
        return Error::auth(reader.fault().empty() ? "malformed reply" : reader.fault());
    return response;
}

// The length alone picks the form, and each offset keeps positions relative to the whole text: a
// bad digit right after "urn:uuid:" is reported at position 10.
std::optional<std::string> uuid_text_fault(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    switch (text.size()) {
        case 32: return digits_fault(text, 0, {});
        case 36: return hyphenated_fault(text, 0);
        case 38:
            if (text.front() != '{' || text.back() != '}')
                return "invalid format: 38 characters must be a hyphenated UUID in curly braces";
            return hyphenated_fault(text.substr(1, 36), 1);
        case 45:
            if (!text.starts_with(kUrn))
                return "invalid format: 45 characters must be a hyphenated UUID after "
                       "\"urn:uuid:\"";
            return hyphenated_fault(text.substr(kUrn.size()), kUrn.size());
        default:
            return "invalid length: expected 32, 36, 38 or 45 characters, found " +
                   std::to_string(text.size());
    }
}

// Each pass takes one lead byte plus every continuation byte (10xxxxxx) after it, so "é" (0xC3
// 0xA9) is one character of two bytes; a shorter id is returned whole.
std::string_view session_id_prefix(std::string_view session_id) {
    // Eight characters, not bytes: never cut a UTF-8 sequence in two.
    size_t end = 0;
    for (int chars = 0; end < session_id.size() && chars < 8; ++chars) do
            ++end;
        while (end < session_id.size() &&
               (static_cast<unsigned char>(session_id[end]) & 0xC0) == 0x80);
    return session_id.substr(0, end);
}

// A token exists only once the check passes, and it keeps the id unchanged, braces or urn prefix
// included.
Result<SessionToken> SessionToken::from_response(const AuthResponse& response) {
    if (std::optional<std::string> fault = uuid_text_fault(response.session_id))
        return Error::auth("invalid session UUID '" + response.session_id + "': " + *fault);
    return SessionToken(response.session_id);
}

}  // namespace quorvane::ostrel
