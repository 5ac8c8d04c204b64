// Case mapping of texts longer than the Unicode library takes in one call: cut into pieces (small
// ones here) the result must equal the mapping in one call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/base/unicode.hpp"

using quorvane::FatalError;
namespace unicode = quorvane::unicode;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Texts whose mapping depends on neighbours (final sigma, across case-ignorable marks and
// apostrophes), that grow or shrink, and that hold ill-formed bytes.
const std::vector<std::string> kTexts = {
    repeat("Hello World ", 20),
    repeat("\u039f\u0394\u039f\u03a3 \u03a3\u0391\u03a3 ", 15),     // ΟΔΟΣ ΣΑΣ
    repeat("\u03a3\u0391\u03a3\u0301\u0301. \u03a3'\u03a3 x", 12),  // sigma before marks
    repeat("A\u03a3\u0301\u0301\u0301\u0301\u0301\u0301B ", 10),    // marks between
    repeat("Stra\u00dfe \u0130stanbul \ufb03 ", 12),                // ß, İ, ﬃ
    repeat("ab\xff\xfe"
           "CD\xc3(EF ",
           16),                                       // ill-formed bytes
    repeat("\u6f22\u5b57\U0001d11e\U00010400x", 16),  // CJK, 𝄞, Deseret
};

}  // namespace

TEST(CaseMapping, PiecesGiveTheSameTextAsOneCall) {
    for (const std::string& text : kTexts) {
        const std::string lower = unicode::to_lower(text), upper = unicode::to_upper(text);
        for (size_t piece : {48, 49, 53, 61, 64, 101, 130}) {
            SCOPED_TRACE(testing::Message() << "piece " << piece << " text " << text);
            EXPECT_EQ(unicode::to_lower(text, piece), lower);
            EXPECT_EQ(unicode::to_upper(text, piece), upper);
        }
    }
    // Final sigma seen across a cut that would otherwise fall right after it.
    EXPECT_EQ(unicode::to_lower("AAAA\u03a3 BBB", 6), "aaaa\u03c2 bbb");
    EXPECT_EQ(unicode::to_lower("AAAA\u03a3BBBB", 7), "aaaa\u03c3bbbb");
}

TEST(CaseMapping, ATextWithNoPlaceToCutIsRefusedNotTruncated) {
    // Combining marks only after one letter. (Appended, not prefixed: GCC 12 warns wrongly about
    // inserting at the front of a string.)
    const std::string accents = repeat("\u0301", 40);
    const std::string marks = std::string("A").append(accents);
    EXPECT_THROW(unicode::to_lower(marks, 16), FatalError);
    EXPECT_EQ(unicode::to_lower(marks, marks.size()), std::string("a").append(accents));
}

TEST(Unicode, TrimAndQuoteWorkOnByteOffsets) {
    // Offsets are plain sizes; a text of more than 2^31 bytes is not needed to show the walk.
    EXPECT_EQ(unicode::trim_white_space("\u3000\u2028 a\u00a0b \t\u3000"), "a\u00a0b");
    EXPECT_EQ(unicode::trim_white_space("\xff \xe3\x80"), "\xff \xe3\x80");  // ill-formed ends kept
    EXPECT_EQ(unicode::trim_white_space(" \xe3\x80\x80\xe3\x80"), "\xe3\x80");
    EXPECT_EQ(unicode::debug_quoted("a\"\\\t\xff\u0301"), "\"a\\\"\\\\\\t\\u{fffd}\\u{301}\"");
}
