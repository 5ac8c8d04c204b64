/*
 * Tests how Credentials normalise an email and password, how parse turns file text into them, and
 * how from_file reports read failures. Both values have Unicode White_Space trimmed at each end.
 * The email is also lowercased with full Unicode mapping, while the password keeps its case. parse
 * takes the first two LF-separated lines and reports Auth errors, and from_file wraps each read
 * cause in a message naming the path.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvane/auth/creds.hpp"
#include "support/fixtures.hpp"

using quorvane::Credentials;
using quorvane::ErrorKind;
using quorvane::testing::TempDir;

TEST(Credentials, NormalisesEmailAndPassword) {
    struct Case {
        const char* email;
        const char* password;
        const char* want_email;
        const char* want_password;
    };
    // Worked final sigma: in ΣΑΣ ΣA the first capital sigma becomes σ, the one ending the word
    // before the space becomes ς, and the one followed by A becomes σ.
    const Case cases[] = {
        {" \tMiXed@Example.COM \t", "  pass word  ", "mixed@example.com", "pass word"},
        // No-break space, em space, ideographic space, line and paragraph separators.
        {"\u00a0\u2003User@X.com\u3000\u2028", "\u2029PaSS\u00a0", "user@x.com", "PaSS"},
        // Inner white space is kept; zero-width space and BOM are not White_Space.
        {"a\u00a0B@x", "\u200bpw\ufeff", "a\u00a0b@x", "\u200bpw\ufeff"},
        // Full mapping: dotted capital I becomes two code points; final sigma.
        {"\u0130STANBUL@X", "p", "i\u0307stanbul@x", "p"},
        {"\u039f\u0394\u039f\u03a3@x", "p", "\u03bf\u03b4\u03bf\u03c2@x", "p"},
        {"\u03a3\u0391\u03a3 \u03a3A", "p", "\u03c3\u03b1\u03c2 \u03c3a", "p"},
        {"STRA\u1e9eE", "p", "stra\u00dfe", "p"},
        {"", "", "", ""},
        {" \r\n\v\f", "\t", "", ""},
    };
    for (const Case& c : cases) {
        const Credentials creds(c.email, c.password);
        EXPECT_EQ(creds.email(), c.want_email) << c.email;
        EXPECT_EQ(creds.password(), c.want_password) << c.email;
    }
}

TEST(Credentials, IllFormedBytesPassThroughTheDirectConstructor) {
    // Invalid UTF-8 bytes are kept as they are while the ASCII around them is still trimmed and
    // lowercased; from_file, by contrast, rejects such bytes.
    const Credentials creds(" A\xff@X ", " p\xc3 ");
    EXPECT_EQ(creds.email(), "a\xff@x");
    EXPECT_EQ(creds.password(), "p\xc3");
}

TEST(Credentials, ParseFileContent) {
    struct Case {
        std::string text;
        std::string want_email;     // empty: a failure is expected
        std::string want_password;  // or the failure text
    };
    const std::string lines = "creds.txt must contain at least 2 lines (email + password), got ";
    // Lines end only at LF. A CR before it is removed by trimming, and lines after the second are
    // ignored. The count in the message is the number of lines found, so empty text gives 0 and a
    // lone LF gives 1.
    const Case cases[] = {
        {"User@X.com\npw", "user@x.com", "pw"},
        {"User@X.com\r\npw\r\n", "user@x.com", "pw"},
        {"  User@X.com  \n  p w  \n", "user@x.com", "p w"},
        {"u@x\npw\n# comment\nthird value\n", "u@x", "pw"},
        {"u@x\npw\r", "u@x", "pw"},  // a lone CR before the end is trimmed white space
        {"", "", lines + "0"},
        {"u@x\n", "", lines + "1"},
        {"u@x", "", lines + "1"},
        {"\n", "", lines + "1"},
        {"u@x\rpw", "", lines + "1"},  // CR alone does not end a line
        {"   \n   \n", "", "email (line 1) is empty"},
        {"\nu@x\npw\n", "", "email (line 1) is empty"},
        {"u@x\n\npw\n", "", "password (line 2) is empty"},
        {"u@x\r\n\u3000\r\n", "", "password (line 2) is empty"},
    };
    for (const Case& c : cases) {
        auto r = Credentials::parse(c.text);
        if (c.want_email.empty()) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().kind(), ErrorKind::Auth);
            // The message is compared whole, without the kind label that to_string adds.
            EXPECT_EQ(r.error().message(), c.want_password) << c.text;
        } else {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(r->email(), c.want_email);
            EXPECT_EQ(r->password(), c.want_password);
        }
    }
}

TEST(Credentials, FromFile) {
    const TempDir dir;
    auto lf = Credentials::from_file(dir.write("lf.txt", "Me@Host.org\nsecret\n"));
    auto crlf = Credentials::from_file(dir.write("crlf.txt", "Me@Host.org\r\nsecret\r\n"));
    ASSERT_TRUE(lf.ok() && crlf.ok());
    // LF and CRLF files read to equal credentials.
    EXPECT_EQ(*lf, *crlf);
    EXPECT_EQ(lf->email(), "me@host.org");

    auto one_line = Credentials::from_file(dir.write("one.txt", "me@host.org\n"));
    ASSERT_FALSE(one_line.ok());
    // to_string puts the Auth kind's label before the message, as below.
    EXPECT_EQ(
        one_line.error().to_string(),
        "Authentication error: creds.txt must contain at least 2 lines (email + password), got 1");
}

TEST(Credentials, FromFileReadFailures) {
    const TempDir dir;
    // Invalid UTF-8 on the password line fails the read itself rather than being passed through as
    // the constructor allows.
    const std::string bad_utf8 = dir.write("bad.txt", "me@host.org\npass\xff\xfeword\n");
    const std::string missing = (dir.path() / "missing.txt").string();
    const std::string dir_path = dir.path().string();
    // A three-byte path with a NUL in the middle, built with an explicit length so the string
    // keeps the byte after it.
    const std::string with_nul = std::string("x\0y", 3);
    const std::pair<std::string, std::string> cases[] = {
        {missing, "No such file or directory (os error 2)"},
        {dir_path, "Is a directory (os error 21)"},
        {bad_utf8, "stream did not contain valid UTF-8"},
        {with_nul, "file name contained an unexpected NUL byte"},
    };
    for (const auto& [path, cause] : cases) {
        auto r = Credentials::from_file(path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().kind(), ErrorKind::Auth);
        // Whatever the cause, the kind stays Auth and the message is the path followed by the
        // cause.
        EXPECT_EQ(r.error().message(), "failed to read credentials file " + path + ": " + cause);
    }
    // A relative path is named exactly as passed.
    auto rel = Credentials::from_file("no/such/creds.txt");
    EXPECT_EQ(rel.error().message(), "failed to read credentials file no/such/creds.txt: No such "
                                     "file or directory (os error 2)");
}
