// The web login's request and reply: AuthRequest (written), AuthResponse with its AuthUser (read),
// the validated SessionToken, and the permit rule that sizes the request semaphore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/auth/creds.hpp"
#include "quorvane/base/error.hpp"

namespace quorvane::ostrel {

// The login body: refers to the credentials' texts, copies nothing.
struct AuthRequest {
    std::string_view email;
    std::string_view password;

    explicit AuthRequest(const Credentials& creds)
        : email(creds.email()), password(creds.password()) {}
    explicit AuthRequest(Credentials&&) = delete;  // would refer to a dead temporary

    // {"email":"...","password":"..."}: compact, keys in this order, standard JSON escapes.
    std::string to_json() const;
};

struct AuthUser {
    std::optional<std::string> email;
    std::optional<int32_t> stock_subscription;
    std::optional<int32_t> options_subscription;
    std::optional<int32_t> indices_subscription;
    std::optional<int32_t> interest_rate_subscription;

    // 2 to the power of the highest tier present, 1 when none is; the tier is clamped to
    // 0..kMaxPermitTier so the result is always between 1 and 2^60.
    uint64_t max_concurrent_requests() const;

    bool operator==(const AuthUser&) const = default;
};

inline constexpr int32_t kMaxPermitTier = 60;

struct AuthResponse {
    std::string session_id;                      // "sessionId", as received
    std::optional<AuthUser> user;                // "user"; absent and null alike
    std::optional<std::string> session_created;  // "sessionCreated"; kept, not used

    // Reads a reply body: one JSON object (white space around it allowed), keys matched exactly,
    // unknown keys skipped, a recognised key twice a failure, tiers integers within int32.
    // A failure is Error::Auth carrying the reader's description (the login shows its own text).
    static Result<AuthResponse> parse(std::string_view body);

    bool operator==(const AuthResponse&) const = default;
};

// What is wrong with `text` as a UUID text, or nothing when it is valid. Accepted: 32 hexadecimal
// digits; 8-4-4-4-12 with hyphens; that in curly braces; that after "urn:uuid:".
std::optional<std::string> uuid_text_fault(std::string_view text);

// The first 8 characters of a session id: all of it that may appear in a log line.
std::string_view session_id_prefix(std::string_view session_id);

// A session id that passed the UUID text check, kept exactly as received.
class SessionToken {
public:
    // Error::Auth "invalid session UUID '<id>': <fault>" when the id is not a UUID text.
    static Result<SessionToken> from_response(const AuthResponse& response);

    const std::string& id() const { return id_; }
    std::string_view log_prefix() const { return session_id_prefix(id_); }

private:
    explicit SessionToken(std::string id) : id_(std::move(id)) {}
    std::string id_;
};

}  // namespace quorvane::ostrel
