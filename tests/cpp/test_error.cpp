/*
 * Checks the text each Error variant renders: a fixed prefix per kind with the detail after it, an
 * errno shown as the system's message plus its number, and a gRPC status shown as the code's
 * description, an escaped message only when non-empty, and an optional source. It also checks that
 * copies keep the status fields and the OS error number.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "quorvane/base/error.hpp"

using quorvane::Error;
using quorvane::ErrorKind;
using quorvane::GrpcStatus;

TEST(ErrorText, PrefixesPerVariant) {
    struct Case {
        Error e;
        const char* want;
    };
    const Case cases[] = {
        {Error::no_data(), "No data returned"},
        {Error::auth(""), "Authentication error: "},
        {Error::config("bad date"), "Configuration error: bad date"},
        {Error::transport("x"), "gRPC transport error: x"},
        {Error::decompress("x"), "Decompression failed: x"},
        {Error::decode("x"), "Protobuf decode failed: x"},
        {Error::wqtr_connection("x"), "WQTR connection error: x"},
        {Error::wqtr_protocol("x"), "WQTR protocol error: x"},
        {Error::wqtr_disconnected("x"), "WQTR disconnected: x"},
        {Error::http("x"), "HTTP error: x"},
        {Error::io("x"), "IO error: x"},
        {Error::tls("x"), "TLS error: x"},
    };
    // Each expected text is the prefix followed by the detail verbatim, and the empty auth detail
    // shows that the prefix keeps its trailing space.
    for (const Case& c : cases) EXPECT_EQ(c.e.to_string(), c.want);
    // ECONNREFUSED is 111 on Linux, so this expected text holds only under Linux errno numbering.
    EXPECT_EQ(Error::io_errno(ECONNREFUSED).to_string(),
              "IO error: Connection refused (os error 111)");
}

TEST(ErrorText, GrpcStatus) {
    EXPECT_EQ(Error::from({5, "no data", {}}).to_string(),
              "gRPC status: code: 'Some requested entity was not found', message: \"no data\"");
    // An empty message drops the whole message clause rather than printing empty quotes.
    EXPECT_EQ(Error::from({14, "", {}}).to_string(),
              "gRPC status: code: 'The service is currently unavailable'");
    EXPECT_EQ(
        Error::from({2, "a\"b\\c\nd\x01", std::string("Cause")}).to_string(),
        "gRPC status: code: 'Unknown error', message: \"a\\\"b\\\\c\\nd\\u{1}\", source: Cause");
    // C1 controls are control characters too; other non-ASCII text stays as it is.
    EXPECT_EQ(Error::from({2,
                           "a\xc2\x85"
                           "b\xc2\x9f\xc2\xa0\xc3\xa9",
                           {}})
                  .to_string(),
              "gRPC status: code: 'Unknown error', message: \"a\\u{85}b\\u{9f}\xc2\xa0\xc3\xa9\"");
    EXPECT_EQ(Error::from({16, "", {}}).to_string(),
              "gRPC status: code: 'The request does not have valid authentication credentials'");
}

TEST(ErrorText, StatusConversionKeepsCodeAndMessage) {
    const Error e = Error::from({7, "denied", {}});
    ASSERT_EQ(e.kind(), ErrorKind::Status);
    ASSERT_NE(e.status(), nullptr);
    EXPECT_EQ(e.status()->code, 7);
    EXPECT_EQ(e.status()->message, "denied");
    const Error copy = e;
    EXPECT_EQ(copy.to_string(), e.to_string());
}

TEST(ErrorText, IoErrorKeepsItsNumberThroughCopies) {
    const Error e = Error::io_errno(EAGAIN);
    const Error copy = e;
    EXPECT_EQ(copy.os_error(), EAGAIN);
    // A text-only IO error reports os_error() as 0, so zero means there is no OS number.
    EXPECT_EQ(Error::io("text only").os_error(), 0);
}
