/*
 * Helpers for UTF-8 text built on ICU: trimming Unicode white space from both ends, case-mapping
 * whole strings, and quoting text for debug output. The byte walks use ICU's UTF-8 macros with
 * int32_t offsets. An ill-formed sequence decodes as a negative value, which is never white space
 * and is quoted as the replacement character.
 */
#include "quorvane/unicode.hpp"

#include <cstdio>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "quorvane/runtime.hpp"

namespace quorvane::unicode {
namespace {

// The code point at byte offset `i`, advancing `i`; negative for an ill-formed sequence.
UChar32 next(std::string_view s, int32_t& i) {
    UChar32 c;
    // U8_NEXT consumes at least one byte even for an ill-formed sequence, so loops built on it
    // always move forward.
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    return c;
}

// A negative value is rejected before the property lookup, so an ill-formed byte stops the
// trimming.
bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Separators other than the plain blank, controls, format, private-use, surrogate and
// unassigned code points have no visible form of their own; combining marks would attach to the
// preceding quote or escape.
bool needs_escape(UChar32 c) {
    // The plain blank is a space separator too, but it shows as itself, so ordinary spaces stay
    // readable.
    if (c == ' ') return false;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t i = begin;
        if (!is_space(next(text, i))) break;
        begin = i;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        // U8_PREV steps back one whole code point without going below begin. For example, NBSP "ab
        // " gives begin 2 and end 4, so the result is "ab".
        U8_PREV(text.data(), begin, i, c);
        if (!is_space(c)) break;
        end = i;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

namespace {

using Utf8CaseMapping = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&,
                                 icu::Edits*, UErrorCode&);

std::string map_case(std::string_view text, Utf8CaseMapping mapping, const char* what) {
    std::string out;
    // Case mapping can change the byte length (ß upper-cases to SS), so this is only a starting
    // size; the sink grows the string.
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The locale "" is ICU's root locale, so no language-specific rules apply; no edits are
    // recorded.
    mapping("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
            status);
    if (U_FAILURE(status)) throw FatalError(std::string(what) + " failed: " + u_errorName(status));
    return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
    return map_case(text, icu::CaseMap::utf8ToLower, "lower-casing");
}

std::string to_upper(std::string_view text) {
    return map_case(text, icu::CaseMap::utf8ToUpper, "upper-casing");
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    const int32_t n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        const UChar32 c = next(text, i);
        switch (c) {
            // Here continue goes on with the for loop and skips the generic handling; each of
            // these characters is one byte.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0) {
            out += "\\u{fffd}";  // an ill-formed byte shows as the replacement character
        } else if (needs_escape(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            // The original bytes from start to i are copied, so a well-formed multi-byte character
            // appears unchanged.
            out.append(text.data() + start, static_cast<size_t>(i - start));
        }
    }
    out += '"';
    return out;
}

}  // namespace quorvane::unicode
