// Unicode text helpers over UTF-8 (backed by ICU).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::unicode {

// Strips leading and trailing characters with the White_Space property; inner ones stay.
std::string_view trim_white_space(std::string_view text);

// Full lower-case mapping (one character may become several) in the root locale, so a final
// capital sigma becomes the final small sigma. Ill-formed sequences are copied unchanged.
std::string to_lower(std::string_view text);
// Full upper-case mapping in the root locale ("ß" becomes "SS").
std::string to_upper(std::string_view text);


// The text in double quotes for a representation: quote and backslash escaped, \t \r \n \0 as
// such, other non-printable and combining characters as \u{hex}; a single quote stays as it is.
std::string debug_quoted(std::string_view text);

}  // namespace quorvane::unicode
