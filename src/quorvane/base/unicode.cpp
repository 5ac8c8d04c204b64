#include "quorvane/base/unicode.hpp"

#include <algorithm>
#include <cstdio>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "quorvane/base/error.hpp"

namespace quorvane::unicode {
namespace {

// The code point at byte offset `i`, advancing `i`; negative for an ill-formed sequence. Offsets
// are 64-bit: texts may be longer than the library's own 32-bit offsets reach.
UChar32 next(std::string_view s, int64_t& i) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int64_t>(s.size()), c);
    return c;
}

// The code point that ends at byte offset `end` (not before `begin`), moving `end` to its start;
// negative for an ill-formed sequence. A code point takes at most four bytes, so a window of
// four serves the library's 32-bit backward step at any offset.
UChar32 prev(std::string_view s, size_t begin, size_t& end) {
    const size_t window = std::min<size_t>(end - begin, 4);
    int32_t i = static_cast<int32_t>(window);
    UChar32 c;
    U8_PREV(s.data() + (end - window), 0, i, c);
    end -= window - static_cast<size_t>(i);
    return c;
}

bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Separators other than the plain blank, controls, format, private-use, surrogate and
// unassigned code points have no visible form of their own; combining marks would attach to the
// preceding quote or escape.
bool needs_escape(UChar32 c) {
    if (c == ' ') return false;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return true;
        default: return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    const int64_t n = static_cast<int64_t>(text.size());
    int64_t begin = 0;
    while (begin < n) {
        int64_t i = begin;
        if (!is_space(next(text, i))) break;
        begin = i;
    }
    const size_t first = static_cast<size_t>(begin);
    size_t end = text.size();
    while (end > first) {
        size_t i = end;
        if (!is_space(prev(text, first, i))) break;
        end = i;
    }
    return text.substr(first, end - first);
}

namespace {

using Utf8CaseMapping = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&,
                                 icu::Edits*, UErrorCode&);

// Final sigma is the only mapping of the root locale that looks at neighbouring characters, and
// it looks past case-ignorable ones: a piece may end between two characters neither of which is
// case-ignorable or a capital sigma, and no character's mapping then depends on the other piece.
bool splits_cleanly(UChar32 c) {
    return c >= 0 && c != 0x03A3 && !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
}

// Where the piece that starts `rest` ends: at most `piece_bytes` in, and no less than half that,
// so the pieces stay long. Throws when no such place exists.
size_t piece_end(std::string_view rest, size_t piece_bytes) {
    const size_t lowest = std::max<size_t>(piece_bytes / 2, 1);
    for (size_t end = piece_bytes; end >= lowest; --end) {
        if (U8_IS_TRAIL(rest[end])) continue;
        int64_t after = static_cast<int64_t>(end);
        size_t before = end;
        if (splits_cleanly(next(rest, after)) && splits_cleanly(prev(rest, 0, before))) return end;
    }
    throw FatalError("changing the case of a text of " + std::to_string(rest.size()) +
                     " bytes failed: no place to cut it into pieces the Unicode library takes");
}

void map_case_of_piece(std::string_view piece, Utf8CaseMapping mapping, const char* what,
                       icu::ByteSink& sink) {
    UErrorCode status = U_ZERO_ERROR;
    mapping("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink,
            nullptr, status);
    if (U_FAILURE(status)) throw FatalError(std::string(what) + " failed: " + u_errorName(status));
}

std::string map_case(std::string_view text, Utf8CaseMapping mapping, const char* what,
                     size_t piece_bytes) {
    piece_bytes = std::clamp<size_t>(piece_bytes, 1, kLargestCaseMappingPiece);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    while (text.size() > piece_bytes) {
        const size_t end = piece_end(text, piece_bytes);
        map_case_of_piece(text.substr(0, end), mapping, what, sink);
        text.remove_prefix(end);
    }
    map_case_of_piece(text, mapping, what, sink);
    return out;
}

}  // namespace

std::string to_lower(std::string_view text, size_t piece_bytes) {
    return map_case(text, icu::CaseMap::utf8ToLower, "lower-casing", piece_bytes);
}

std::string to_upper(std::string_view text, size_t piece_bytes) {
    return map_case(text, icu::CaseMap::utf8ToUpper, "upper-casing", piece_bytes);
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    const int64_t n = static_cast<int64_t>(text.size());
    for (int64_t i = 0; i < n;) {
        const int64_t start = i;
        const UChar32 c = next(text, i);
        switch (c) {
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
            out.append(text.data() + start, static_cast<size_t>(i - start));
        }
    }
    out += '"';
    return out;
}

}  // namespace quorvane::unicode
