// Checks of the text arguments of historical queries, done before a request is built.
#pragma once

#include <string>
#include <string_view>

#include "quorvane/base/error.hpp"

namespace quorvane::direct {

// Accepts exactly 8 ASCII digits (month and day are not range-checked); otherwise Error::Config
// "invalid date '<date>': expected YYYYMMDD format (8 digits)".
Result<void> validate_date(std::string_view date);

// A number of milliseconds becomes the smallest interval preset not shorter than it ("100ms" ..
// "30m", above that "1h"); every other text (preset names, anything ending in h/m/s, signs,
// blanks, negative or oversized numbers) is returned unchanged.
std::string normalize_interval(std::string_view interval);

}  // namespace quorvane::direct
