// Credentials: the user's e-mail address and password, stored normalised (both trimmed of
// Unicode white space, the e-mail also lower-cased). Nothing formats the password.
#pragma once

#include <string>
#include <string_view>

#include "quorvane/base/error.hpp"

namespace quorvane {

class Credentials {
public:
    // Normalises both texts; performs no other check (empty texts are kept).
    Credentials(std::string_view email, std::string_view password);

    // Reads the credentials file at `path` (UTF-8; line 1 the e-mail, line 2 the password) and
    // parses it. Every failure is Error::Auth.
    static Result<Credentials> from_file(const std::string& path);
    // Parses the content of a credentials file. Every failure is Error::Auth.
    static Result<Credentials> parse(std::string_view text);

    const std::string& email() const { return email_; }
    const std::string& password() const { return password_; }

    bool operator==(const Credentials&) const = default;

private:
    std::string email_;
    std::string password_;
};

}  // namespace quorvane
