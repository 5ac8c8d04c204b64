#include "quorvane/auth/creds.hpp"

#include <array>

#include "quorvane/base/file.hpp"
#include "quorvane/base/log.hpp"
#include "quorvane/base/unicode.hpp"
#include "quorvane/base/utf8.hpp"

namespace quorvane {
namespace {

std::string normalise_email(std::string_view email) {
    return unicode::to_lower(unicode::trim_white_space(email));
}

// Fills `lines` with the first lines of `text` and returns how many it found (at most N). A line
// ends at LF; a CR right before the LF is not part of it; a final line
// without LF counts, a final LF does not start another line.
template <size_t N>
size_t first_lines(std::string_view text, std::array<std::string_view, N>& lines) {
    size_t count = 0;
    while (!text.empty() && count < N) {
        const size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines[count++] = line;
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    }
    return count;
}

}  // namespace

Credentials::Credentials(std::string_view email, std::string_view password)
    : email_(normalise_email(email)), password_(unicode::trim_white_space(password)) {}

Result<Credentials> Credentials::parse(std::string_view text) {
    std::array<std::string_view, 2> lines;
    const size_t count = first_lines(text, lines);
    if (count < 2)
        return Error::auth("creds.txt must contain at least 2 lines (email + password), got " +
                           std::to_string(count));
    Credentials creds(lines[0], lines[1]);
    if (creds.email_.empty()) return Error::auth("email (line 1) is empty");
    if (creds.password_.empty()) return Error::auth("password (line 2) is empty");
    return creds;
}

Result<Credentials> Credentials::from_file(const std::string& path) {
    log::debug(log::Target::Auth, "reading credentials file", log::kv("path", log::escape(path)));
    Result<std::string> text = read_file(path);
    if (!text)
        return Error::auth("failed to read credentials file " + path + ": " +
                           text.error().message());
    if (!utf8::is_valid(*text))
        return Error::auth("failed to read credentials file " + path +
                           ": stream did not contain valid UTF-8");
    return parse(*text);
}

}  // namespace quorvane
