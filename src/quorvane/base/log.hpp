// Levelled diagnostics: one spdlog logger per target, no sink until one is attached. An event is a
// message followed by `key=value` fields; nothing is formatted unless the level is enabled.
#pragma once

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace quorvane::log {

enum class Target { Direct, Decode, Auth, Ostrel, Unified, Wqtr, Python };

// Logger names: "quorvane::direct", "quorvane::decode", ...
std::string_view target_name(Target t);
spdlog::logger& logger(Target t);

// Attaches `sink` to every target's logger at `level` (tests and embedding programs).
void set_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);
// Removes every sink and disables all logging again.
void clear_sinks();

template <class V>
struct Field {
    std::string_view key;
    const V& value;
};
template <class V>
Field<V> kv(std::string_view key, const V& value) {
    return {key, value};
}

template <class... V>
void event(Target t, spdlog::level::level_enum level, std::string_view message,
           const Field<V>&... fields) {
    spdlog::logger& lg = logger(t);
    if (!lg.should_log(level)) return;
    fmt::memory_buffer buf;
    buf.append(message);
    ((fmt::format_to(std::back_inserter(buf), " {}={}", fields.key, fields.value)), ...);
    lg.log(level, std::string_view(buf.data(), buf.size()));
}

template <class... V>
void trace(Target t, std::string_view m, const Field<V>&... f) {
    event(t, spdlog::level::trace, m, f...);
}
template <class... V>
void debug(Target t, std::string_view m, const Field<V>&... f) {
    event(t, spdlog::level::debug, m, f...);
}
template <class... V>
void info(Target t, std::string_view m, const Field<V>&... f) {
    event(t, spdlog::level::info, m, f...);
}
template <class... V>
void warn(Target t, std::string_view m, const Field<V>&... f) {
    event(t, spdlog::level::warn, m, f...);
}
template <class... V>
void error(Target t, std::string_view m, const Field<V>&... f) {
    event(t, spdlog::level::err, m, f...);
}

inline bool enabled(Target t, spdlog::level::level_enum level) {
    return logger(t).should_log(level);
}

// Escapes peer-supplied text for a log line (quotes, backslashes, control characters).
std::string escape(std::string_view text);

}  // namespace quorvane::log
