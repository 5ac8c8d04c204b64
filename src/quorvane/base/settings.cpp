/*
 * Resolves each deployment setting from its environment variable, falling back to a build-time
 * default. Every accessor reads the environment again on each call, so a Settings from load can
 * differ from later calls if the environment changes. An override is logged at debug level, with
 * its value escaped, or by name only for a secret.
 */
#include "quorvane/base/settings.hpp"

#include <cstdlib>

#include "quorvane/base/log.hpp"

namespace quorvane::settings {
namespace {

struct Item {
    const char* env;
    const char* fallback;
    bool secret;
};

constexpr Item kLoginUrl{"QUORVANE_LOGIN_URL", QUORVANE_DEFAULT_LOGIN_URL, false};
// Marked secret, so read logs only that it was overridden, never the key.
constexpr Item kTerminalKey{"QUORVANE_TERMINAL_KEY", QUORVANE_DEFAULT_TERMINAL_KEY, true};
constexpr Item kKplxHost{"QUORVANE_KPLX_HOST", QUORVANE_DEFAULT_KPLX_HOST, false};
constexpr Item kWqtrHostA{"QUORVANE_WQTR_HOST_A", QUORVANE_DEFAULT_WQTR_HOST_A, false};
constexpr Item kWqtrHostB{"QUORVANE_WQTR_HOST_B", QUORVANE_DEFAULT_WQTR_HOST_B, false};

std::string read(const Item& item) {
    const char* value = std::getenv(item.env);
    // An empty value counts as unset, so QUORVANE_LOGIN_URL set to "" yields the default, not an
    // empty URL.
    if (value == nullptr || *value == '\0') return item.fallback;
    // A secret's value never reaches the log, only the fact that it was overridden.
    if (item.secret)
        log::debug(log::Target::Direct, "deployment setting from environment",
                   log::kv("name", item.env));
    else
        log::debug(log::Target::Direct, "deployment setting from environment",
                   log::kv("name", item.env), log::kv("value", log::escape(value)));
    return value;
}

}  // namespace

Settings load() {
    return Settings{login_url(), terminal_key(), kplx_host(), wqtr_host_a(), wqtr_host_b()};
}

std::string login_url() { return read(kLoginUrl); }
Secret terminal_key() { return Secret(read(kTerminalKey)); }
std::string kplx_host() { return read(kKplxHost); }
std::string wqtr_host_a() { return read(kWqtrHostA); }
std::string wqtr_host_b() { return read(kWqtrHostB); }

}  // namespace quorvane::settings
