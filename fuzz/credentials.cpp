// The text of a credentials file, as read from disk (only valid UTF-8 reaches the parser).
// Normalising is idempotent: the normalised pair normalises to itself.
#include "common.hpp"
#include "quorvane/auth/creds.hpp"
#include "quorvane/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const std::string_view text = fuzz::chars({data, size});
    if (!utf8::is_valid(text)) return 0;
    Result<Credentials> creds = Credentials::parse(text);
    if (!creds) return 0;
    fuzz::require(Credentials(creds->email(), creds->password()) == *creds);
    return 0;
}
