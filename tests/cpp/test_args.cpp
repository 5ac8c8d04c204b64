/*
 * Tests the argument checks. validate_date accepts exactly eight ASCII digits, with no check of
 * month or day, and fails everything else with a Config error that names the input.
 * normalize_interval maps a plain millisecond count to the smallest preset interval not shorter
 * than it and returns any other text unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvane/direct/args.hpp"

using quorvane::ErrorKind;
using quorvane::direct::normalize_interval;
using quorvane::direct::validate_date;

TEST(ValidateDate, EightAsciiDigitsOnly) {
    for (const char* ok : {"20240101", "00000000", "20241399", "99999999"})
        EXPECT_TRUE(validate_date(ok).ok()) << ok;

    // Each entry breaks the rule one way: wrong length, separators, blanks at either end, a
    // letter, non-ASCII bytes, an embedded NUL that still makes eight characters, or a sign.
    const std::string bad[] = {
        "2024-01-01",
        "2024010",
        "202401011",
        " 20240101",
        "20240101 ",
        "",
        "2024010a",
        "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94\xef\xbc\x90\xef\xbc\x91\xef\xbc\x90\xef"
        "\xbc\x91",
        std::string("2024010\0", 8),
        "+2024010",
    };
    for (const std::string& date : bad) {
        auto r = validate_date(date);
        ASSERT_FALSE(r.ok()) << date;
        EXPECT_EQ(r.error().kind(), ErrorKind::Config);
        // The message repeats the input exactly, so the expected text is built from the same
        // string.
        EXPECT_EQ(r.error().message(),
                  "invalid date '" + date + "': expected YYYYMMDD format (8 digits)");
    }
    // to_string puts the kind's display name in front of the message.
    EXPECT_EQ(validate_date("2024-1-1").error().to_string(),
              "Configuration error: invalid date '2024-1-1': expected YYYYMMDD format (8 digits)");
}

TEST(NormalizeInterval, MillisecondsBecomeTheSmallestPresetNotShorter) {
    // Each count rounds up to the next preset, so 101 becomes 500ms. Leading zeros and one plus
    // sign are accepted. Any count above one hour, up to the largest uint64_t value, becomes 1h.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "100ms"},
        {"+0", "100ms"},
        {"1", "100ms"},
        {"100", "100ms"},
        {"101", "500ms"},
        {"500", "500ms"},
        {"501", "1s"},
        {"1000", "1s"},
        {"1001", "5s"},
        {"5000", "5s"},
        {"10000", "10s"},
        {"15000", "15s"},
        {"15001", "30s"},
        {"30000", "30s"},
        {"60000", "1m"},
        {"60001", "5m"},
        {"300000", "5m"},
        {"600000", "10m"},
        {"900000", "15m"},
        {"900001", "30m"},
        {"1800000", "30m"},
        {"1800001", "1h"},
        {"0000060000", "1m"},
        {"+60000", "1m"},
        {"18446744073709551615", "1h"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_interval(in), want) << in;
}

TEST(NormalizeInterval, EverythingElsePassesThrough) {
    // Preset names, other units, upper-case units, negatives, blanks, decimals, exponents, hex, a
    // count one past the uint64_t range and non-ASCII text all come back exactly as given.
    const std::string unchanged[] = {
        "",
        "100ms",
        "500ms",
        "1s",
        "5s",
        "10s",
        "15s",
        "30s",
        "1m",
        "5m",
        "10m",
        "15m",
        "30m",
        "1h",
        "7h",
        "abcs",
        "5M",
        "1H",
        "1d",
        "-1",
        "-0",
        "+",
        "-",
        "++1",
        " 100",
        "100 ",
        "1.5",
        "1e3",
        "0x10",
        "99999999999999999999",
        "18446744073709551616",
        "\xef\xbc\x91",
        "60000\xc3\xa9",
    };
    for (const std::string& text : unchanged) EXPECT_EQ(normalize_interval(text), text) << text;
}
