// Deployment settings: the vendor's login URL, terminal key and server hosts. Each has a build-time
// default and is overridden at run time by its environment variable; they are read afresh on every
// call, so a change of the environment shows in the next preset or login.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorvane::settings {

// A text that must never reach a log line or a representation: it has no formatter and no
// stream operator, so only an explicit `reveal()` hands it out.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string text) : text_(std::move(text)) {}
    const std::string& reveal() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
};

struct Settings {
    std::string login_url;    // QUORVANE_LOGIN_URL
    Secret terminal_key;      // QUORVANE_TERMINAL_KEY
    std::string kplx_host;    // QUORVANE_KPLX_HOST
    std::string wqtr_host_a;  // QUORVANE_WQTR_HOST_A
    std::string wqtr_host_b;  // QUORVANE_WQTR_HOST_B
};

// The current settings: each environment variable that is set to a non-empty value replaces its
// build-time default.
Settings load();

std::string login_url();
Secret terminal_key();
std::string kplx_host();
std::string wqtr_host_a();
std::string wqtr_host_b();

}  // namespace quorvane::settings
