// Unicode text helpers over UTF-8 (backed by ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::unicode {

// Strips leading and trailing characters with the White_Space property; inner ones stay.
std::string_view trim_white_space(std::string_view text);

// The most the Unicode library maps in one call; longer texts go in pieces of at most
// `piece_bytes` (tests pass small ones), cut where the result cannot depend on the cut. A text
// with no such place (a very long run of combining marks) throws FatalError.
inline constexpr size_t kLargestCaseMappingPiece = 0x7fffffff;

// Full lower-case mapping (one character may become several) in the root locale, so a final
// capital sigma becomes the final small sigma. Ill-formed sequences are copied unchanged.
std::string to_lower(std::string_view text, size_t piece_bytes = kLargestCaseMappingPiece);
// Full upper-case mapping in the root locale ("ß" becomes "SS").
std::string to_upper(std::string_view text, size_t piece_bytes = kLargestCaseMappingPiece);

// The text in double quotes for a representation: quote and backslash escaped, \t \r \n \0 as
// such, other non-printable and combining characters as \u{hex}; a single quote stays as it is.
std::string debug_quoted(std::string_view text);

}  // namespace quorvane::unicode
