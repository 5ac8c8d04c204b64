/*
 * Builds the byte payloads of the client's frames and parses the server's CONTRACT payload.
 * Request ids go through be::put_i32, and contract bytes come from Contract itself, so subscribe
 * and parse share one byte form. Only the subscribe builder and the parser can fail, each with a
 * WQTR protocol error.
 */
#include "quorvane/wqtr/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorvane/wqtr/big_endian.hpp"

namespace quorvane::wqtr::protocol {

std::vector<uint8_t> build_credentials_payload(std::string_view email, std::string_view password) {
    // Sized once and filled in place: push_back after reserve() makes GCC 14 at -O3 warn that the
    // growth path frees a pointer with an offset (a path never taken, and a false alarm).
    std::vector<uint8_t> out(3 + email.size() + password.size());  // out[0] stays 0x00
    // The e-mail length goes high byte first. For a 5-byte e-mail and a 2-byte password the
    // 10-byte payload is 00 00 05, the e-mail, then the password.
    const auto email_size = static_cast<uint16_t>(email.size());
    out[1] = static_cast<uint8_t>(email_size >> 8);
    out[2] = static_cast<uint8_t>(email_size);
    const auto password_at = std::copy(email.begin(), email.end(), out.begin() + 3);
    std::copy(password.begin(), password.end(), password_at);
    return out;
}

Result<std::vector<uint8_t>> build_subscribe_payload(int32_t req_id, const Contract& contract) {
    std::vector<uint8_t> out;
    out.reserve(4 + kMaxContractBytes);
    be::put_i32(out, req_id);
    // A contract that cannot be written ends the build, and its error becomes this call's error.
    if (Result<void> r = contract.append_bytes(out); !r) return std::move(r).error();
    return out;
}

std::vector<uint8_t> build_full_trades_payload(int32_t req_id, vxbe::SecType sec_type) {
    std::vector<uint8_t> out;
    out.reserve(5);
    be::put_i32(out, req_id);
    out.push_back(static_cast<uint8_t>(sec_type));
    return out;
}

std::vector<uint8_t> build_stop_payload() { return {0x00}; }
std::vector<uint8_t> build_ping_payload() { return {0x00}; }

Result<ContractMessage> parse_contract_message(std::span<const uint8_t> payload) {
    // Five bytes is the 4-byte id plus at least one byte of contract.
    if (payload.size() < 5) {
        return Error::wqtr_protocol(
            fmt::format("CONTRACT payload too short: {} bytes", payload.size()));
    }
    // The contract starts right after the id, and its parse error text is carried into the
    // protocol error.
    auto decoded = Contract::from_bytes(payload.subspan(4));
    if (const auto* err = std::get_if<ContractParseError>(&decoded)) {
        return Error::wqtr_protocol(fmt::format("failed to parse contract: {}", err->to_string()));
    }
    return ContractMessage{be::get_i32(payload.data()),
                           std::move(std::get<DecodedContract>(decoded).contract)};
}

}  // namespace quorvane::wqtr::protocol
