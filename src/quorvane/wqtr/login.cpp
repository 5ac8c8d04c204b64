/*
 * Logs the stream in on the connecting thread: `log_in` writes and flushes CREDENTIALS, then
 * `wait_for_login` reads whole frames with `framing::read_frame` until one decides the outcome,
 * and `log_in_within` bounds the whole exchange by setting the stream's deadline before and
 * clearing it after. The reads never take bytes past the deciding frame, so the I/O thread's
 * reader starts exactly at the next frame.
 */
#include "quorvane/wqtr/login.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "quorvane/base/log.hpp"
#include "quorvane/base/utf8.hpp"
#include "quorvane/wqtr/connection.hpp"
#include "quorvane/wqtr/events.hpp"
#include "quorvane/wqtr/framing.hpp"
#include "quorvane/wqtr/protocol.hpp"

namespace quorvane::wqtr::login {
namespace {
constexpr auto kLog = log::Target::Wqtr;
}

Result<void> send_credentials(ByteStream& stream, const StreamCredentials& creds,
                              std::string_view server) {
    const std::vector<uint8_t> payload =
        protocol::build_credentials_payload(creds.email, creds.password);
    if (Result<void> r = framing::write_frame(stream, MessageCode::Credentials, payload); !r)
        return r;
    // `write_frame` does not flush, so without this the credentials could stay buffered and the
    // server would never answer.
    if (Result<void> r = stream.flush(); !r) return r;
    // The check skips formatting the message when debug logging is off.
    if (log::enabled(kLog, spdlog::level::debug))
        log::debug(kLog, fmt::format("sent CREDENTIALS to {}", server));
    return {};
}

Result<LoginOutcome> wait_for_login(ByteStream& stream, LoginDeadline deadline) {
    for (;;) {
        // Looked at before every read; with no deadline only the server or a read error ends the
        // loop.
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return Error::io_errno(ETIMEDOUT);
        Result<std::optional<Frame>> read = framing::read_frame(stream);
        if (!read) return std::move(read).error();
        // Nothing means the stream ended before a frame began; a frame cut short comes back as an
        // error from `read_frame` instead.
        if (!read.value())
            return Error::wqtr_connection("connection closed during login handshake");
        const Frame& frame = *read.value();
        switch (frame.code) {
            case MessageCode::Metadata:
                return LoginOutcome{LoginAccepted{utf8::lossy(frame.payload)}};
            case MessageCode::Error: {
                const std::string message = utf8::lossy(frame.payload);
                log::warn(kLog, "server error during login",
                          log::kv("message", log::escape(message)));
                return Error::wqtr_connection("server error during login: " + message);
            }
            case MessageCode::Disconnected:
                // Built in place: moving a finished outcome makes GCC warn about the permissions
                // text of the alternative that is not held (-Wmaybe-uninitialized).
                return Result<LoginOutcome>(
                    std::in_place, std::in_place_type<LoginRefused>,
                    LoginRefused{remove_reason_from_payload(frame.payload)});
            // Any other code is skipped and the loop reads on, so a server that never decides is
            // stopped only by the deadline.
            default:
                log::trace(kLog, "ignoring frame during login handshake",
                           log::kv("code", name(frame.code)));
        }
    }
}

Result<std::string> log_in(ByteStream& stream, const StreamCredentials& creds,
                           std::string_view server, LoginDeadline deadline) {
    if (Result<void> sent = send_credentials(stream, creds, server); !sent)
        return std::move(sent).error();
    Result<LoginOutcome> outcome = wait_for_login(stream, deadline);
    if (!outcome) return std::move(outcome).error();
    // A refusal becomes an error here, so the result holds permissions only on acceptance.
    if (const auto* refused = std::get_if<LoginRefused>(&outcome.value()))
        return Error::wqtr_disconnected(
            fmt::format("server rejected login: {}", vxbe::name(refused->reason)));
    std::string permissions = std::move(std::get<LoginAccepted>(outcome.value()).permissions);
    log::info(kLog, "WQTR login successful", log::kv("server", server),
              log::kv("permissions", log::escape(permissions)));
    return permissions;
}

Result<std::string> log_in_within(WqtrStream& stream, const StreamCredentials& creds,
                                  std::string_view server, std::chrono::milliseconds deadline) {
    // The stream's deadline bounds each read that waits; the login's bounds a stream of frames
    // that never makes a read wait.
    const auto until = std::chrono::steady_clock::now() + deadline;
    stream.set_deadline(until);
    Result<std::string> result = log_in(stream, creds, server, until);
    // A failure counts as late only when it is a time-out and the stream's own deadline has
    // passed; every other failure keeps its error.
    const bool late = !result && is_read_timeout(result.error()) && stream.deadline_passed();
    // Cleared on every path, so the streaming reads afterwards are not cut off by the login
    // deadline.
    stream.set_deadline(std::nullopt);
    if (late) {
        return Error::wqtr_connection(
            fmt::format("login handshake did not finish within {} ms", deadline.count()));
    }
    return result;
}

}  // namespace quorvane::wqtr::login
