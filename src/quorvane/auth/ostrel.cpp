/*
 * Performs the login: builds an HTTPS POST of the credentials as JSON with the terminal key header
 * and the system's root certificates, then maps every outcome to a checked AuthResponse or an
 * Error::Auth with a specific text. Outcomes are tested in order: client setup, transport,
 * 401/404, other non-2xx statuses, an unreadable body, a reply that does not parse, and a session
 * id that is not a UUID text.
 */
#include "quorvane/auth/ostrel.hpp"

#include <chrono>
#include <string>

#include "quorvane/auth/https_post.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/settings.hpp"
#include "quorvane/base/tls_roots.hpp"
#include "quorvane/base/utf8.hpp"

namespace quorvane::ostrel {
namespace {

// The status code followed by its reason phrase, or by "<unknown status code>" when reason_phrase
// has none.
std::string status_text(long status) {
    const char* reason = auth::reason_phrase(status);
    return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

}  // namespace

Result<AuthResponse> authenticate(const Credentials& creds) {
    auto roots = tls::root_certificates_pem();
    if (!roots) return Error::auth("failed to build HTTP client: " + roots.error().message());

    const std::string url = settings::login_url();
    log::debug(log::Target::Ostrel, "authenticating against Ostrel API",
               log::kv("email", creds.email()), log::kv("url", url));

    auth::HttpsPost post;
    post.url = url;
    post.headers = {{"VX-TERMINAL-KEY", settings::terminal_key().reveal()},
                    {"Accept", "application/json"}};
    post.content_type = "application/json";
    post.body = AuthRequest(creds).to_json();
    post.connect_timeout = std::chrono::seconds(5);
    post.total_timeout = std::chrono::seconds(10);
    post.ca_pem = std::move(roots).value();

    // 401 and 404 are refused without reading a byte of the body.
    auto reply = auth::https_post(post, [](long status) { return status != 401 && status != 404; });
    if (!reply) {
        const std::string cause = reply.error().message();
        // Client-building errors carry a "client: " prefix (8 characters), which is replaced by
        // the setup wording.
        if (cause.rfind("client: ", 0) == 0)
            return Error::auth("failed to build HTTP client: " + cause.substr(8));
        return Error::auth("Ostrel API request failed: " + cause);
    }

    const long status = reply->status;
    if (status == 401 || status == 404)
        return Error::auth("invalid credentials (server returned 401/404)");
    if (status < 200 || status > 299) {
        // The error body is included as lossy UTF-8 text.
        const std::string body = reply->body ? utf8::lossy(*reply->body) : "<unreadable>";
        return Error::auth("Ostrel API returned HTTP " + status_text(status) + ": " + body);
    }
    if (!reply->body)
        return Error::auth("failed to parse Ostrel API response: " + reply->body_error);
    auto parsed = AuthResponse::parse(*reply->body);
    // The reader's detail is dropped; every parse failure gives this same message.
    if (!parsed)
        return Error::auth("failed to parse Ostrel API response: error decoding response body");

    AuthResponse response = std::move(parsed).value();
    if (auto fault = uuid_text_fault(response.session_id))
        return Error::auth("Ostrel API returned invalid session UUID '" + response.session_id +
                           "': " + *fault);
    // Only the first eight characters of the id reach the log.
    log::debug(log::Target::Ostrel, "authenticated successfully (session_id redacted)",
               log::kv("session_id_prefix", session_id_prefix(response.session_id)));
    return response;
}

}  // namespace quorvane::ostrel
