// The body of the web login's reply: the JSON reader, the session id check and the permit rule.
#include "common.hpp"
#include "quorvane/auth/login_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    Result<ostrel::AuthResponse> reply = ostrel::AuthResponse::parse(fuzz::chars({data, size}));
    if (!reply) {
        fuzz::require(!reply.error().message().empty());
        return 0;
    }
    if (reply->user) {
        const uint64_t permits = reply->user->max_concurrent_requests();
        fuzz::require(permits >= 1 && permits <= uint64_t{1} << ostrel::kMaxPermitTier);
    }
    // At most eight characters, never a UTF-8 sequence cut in two.
    const std::string_view prefix = ostrel::session_id_prefix(reply->session_id);
    fuzz::require(reply->session_id.starts_with(prefix) && prefix.size() <= 8 * 4 &&
                  (prefix.size() == reply->session_id.size() ||
                   (static_cast<unsigned char>(reply->session_id[prefix.size()]) & 0xC0) != 0x80));
    Result<ostrel::SessionToken> token = ostrel::SessionToken::from_response(*reply);
    fuzz::require(token.ok() == !ostrel::uuid_text_fault(reply->session_id).has_value());
    return 0;
}
