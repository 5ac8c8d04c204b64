// One HTTPS POST with libcurl: certificate and host name always verified against the given roots,
// no redirects followed, the reply's status looked at before its body is read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/base/error.hpp"

namespace quorvane::auth {

struct HttpsPost {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{10000};
    std::string ca_pem;  // trusted roots, PEM
};

struct HttpsReply {
    long status = 0;
    // The whole body, or nullopt when it was not read (refused by `read_body`) or could not be
    // read completely (then `body_error` says why).
    std::optional<std::string> body;
    std::string body_error;
};

// Sends the request. `read_body(status)` decides, once the status has arrived, whether the body is
// read at all. Errors: `Error::http` when no reply status arrived (its text is curl's description),
// or when the client cannot be built (text starting "client: "). Memory that cannot be had, for
// the request or the reply, or by OpenSSL in the TLS session (told by its error's reason, not by
// curl's text), throws std::bad_alloc.
Result<HttpsReply> https_post(const HttpsPost& request,
                              const std::function<bool(long status)>& read_body);

// The standard reason phrase of an HTTP status code, or nullptr.
const char* reason_phrase(long status);

}  // namespace quorvane::auth
