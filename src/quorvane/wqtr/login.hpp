// The stream login: one CREDENTIALS frame, then the server's frames until it accepts (METADATA,
// carrying the user's permissions), refuses (DISCONNECTED with a reason) or fails (ERROR, end of
// stream, a read error). Runs on the connecting thread before any stream thread exists.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorvane/base/error.hpp"
#include "quorvane/wqtr/byte_stream.hpp"
#include "vxbe/enums.hpp"

namespace quorvane::wqtr {

class WqtrStream;

// The e-mail and password the stream logs in with (as normalised by the credentials record).
struct StreamCredentials {
    std::string_view email;
    std::string_view password;
};

struct LoginAccepted {
    std::string permissions;  // METADATA payload as UTF-8, invalid bytes replaced
    friend bool operator==(const LoginAccepted&, const LoginAccepted&) = default;
};
struct LoginRefused {
    vxbe::RemoveReason reason = vxbe::RemoveReason::Unspecified;
    friend bool operator==(const LoginRefused&, const LoginRefused&) = default;
};
using LoginOutcome = std::variant<LoginAccepted, LoginRefused>;

// Overall limit on the login, TLS handshake included: a server that keeps sending frames the
// login ignores cannot hold the connect for ever.
inline constexpr auto kLoginDeadline = std::chrono::milliseconds(30000);

namespace login {

// Writes the CREDENTIALS frame and flushes; the TLS handshake happens here. A pair whose payload
// is over 255 bytes is refused before anything is written.
Result<void> send_credentials(ByteStream& stream, const StreamCredentials& creds,
                              std::string_view server);

using LoginDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Reads frames until the server accepts, refuses or fails. Past `deadline` (looked at before every
// frame, so a server flooding frames the login ignores cannot hold it) it fails with
// `Error::io_errno(ETIMEDOUT)`.
Result<LoginOutcome> wait_for_login(ByteStream& stream, LoginDeadline deadline = std::nullopt);

// Both steps: the permissions text on acceptance; a refusal is `Error::WqtrDisconnected`
// "server rejected login: <reason>".
Result<std::string> log_in(ByteStream& stream, const StreamCredentials& creds,
                           std::string_view server, LoginDeadline deadline = std::nullopt);

// `log_in` bounded by `deadline` overall; past it, `Error::WqtrConnection`
// "login handshake did not finish within <n> ms".
Result<std::string> log_in_within(WqtrStream& stream, const StreamCredentials& creds,
                                  std::string_view server,
                                  std::chrono::milliseconds deadline = kLoginDeadline);

}  // namespace login
}  // namespace quorvane::wqtr
