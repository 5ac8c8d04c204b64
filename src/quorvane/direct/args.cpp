/*
 * Checks dates and maps a plain millisecond count onto a named interval preset. normalize_interval
 * passes through any text ending in h, m or s, parses the rest with parse_millis, then scans
 * kPresets for the first preset whose max_ms is at least the value, falling back to kLongest.
 */
#include "quorvane/direct/args.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

namespace quorvane::direct {
namespace {

struct Preset {
    uint64_t max_ms;
    std::string_view name;
};

// Sorted by ascending max_ms, which the first-match scan relies on: 250 gives "500ms", 1000 gives
// "1s", 1800001 gives "1h".
constexpr std::array<Preset, 12> kPresets = {{
    {100, "100ms"},
    {500, "500ms"},
    {1000, "1s"},
    {5000, "5s"},
    {10000, "10s"},
    {15000, "15s"},
    {30000, "30s"},
    {60000, "1m"},
    {300000, "5m"},
    {600000, "10m"},
    {900000, "15m"},
    {1800000, "30m"},
}};
constexpr std::string_view kLongest = "1h";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional '+' then one or more ASCII digits, the value within 64 bits.
std::optional<uint64_t> parse_millis(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Rejects '-', spaces and a second '+' before from_chars sees the text.
    for (char c : text)
        if (!is_digit(c)) return std::nullopt;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits makes from_chars report an error, so it is returned
    // unchanged.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<void> validate_date(std::string_view date) {
    if (date.size() == 8) {
        bool digits = true;
        for (char c : date) digits = digits && is_digit(c);
        if (digits) return {};
    }
    return Error::config("invalid date '" + std::string(date) +
                         "': expected YYYYMMDD format (8 digits)");
}

std::string normalize_interval(std::string_view interval) {
    // Empty text and text ending in a unit letter are taken as already named and kept as they are.
    if (interval.empty() || interval.ends_with('h') || interval.ends_with('m') ||
        interval.ends_with('s'))
        return std::string(interval);
    const std::optional<uint64_t> ms = parse_millis(interval);
    if (!ms) return std::string(interval);
    for (const Preset& p : kPresets)
        if (*ms <= p.max_ms) return std::string(p.name);
    return std::string(kLongest);
}

}  // namespace quorvane::direct
