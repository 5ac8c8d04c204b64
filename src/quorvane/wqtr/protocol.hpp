// Payloads of the frames the client sends, subscription kinds, and the server's CONTRACT message.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/wqtr/contract.hpp"
#include "quorvane/wqtr/message_code.hpp"
#include "vxbe/enums.hpp"

namespace quorvane::wqtr {

enum class SubscriptionKind : uint8_t { Quote = 0, Trade = 1, OpenInterest = 2 };

// "Quote", "Trade", "OpenInterest".
constexpr std::string_view name(SubscriptionKind kind) {
    switch (kind) {
        case SubscriptionKind::Quote: return "Quote";
        case SubscriptionKind::Trade: return "Trade";
        case SubscriptionKind::OpenInterest: return "OpenInterest";
    }
    return "Unknown";
}

// Quote, Trade or OpenInterest (21 + kind).
constexpr MessageCode subscribe_code(SubscriptionKind kind) {
    return static_cast<MessageCode>(21 + static_cast<uint8_t>(kind));
}
// RemoveQuote, RemoveTrade or RemoveOpenInterest (51 + kind).
constexpr MessageCode unsubscribe_code(SubscriptionKind kind) {
    return static_cast<MessageCode>(51 + static_cast<uint8_t>(kind));
}

// A server-assigned contract id with its contract.
struct ContractMessage {
    int32_t id;
    Contract contract;
};

namespace protocol {

// 0x00, the e-mail's byte length (16 bits), the e-mail, the password. A pair over 252 bytes makes
// a payload that the frame limit refuses.
std::vector<uint8_t> build_credentials_payload(std::string_view email, std::string_view password);

// Request id, then the contract's byte form; the same payload serves unsubscribing. Refuses a
// root over 16 bytes with `Error::WqtrProtocol`.
Result<std::vector<uint8_t>> build_subscribe_payload(int32_t req_id, const Contract& contract);

// Request id, then the security type's code: all trades of that type (5 bytes).
std::vector<uint8_t> build_full_trades_payload(int32_t req_id, vxbe::SecType sec_type);

std::vector<uint8_t> build_stop_payload();
std::vector<uint8_t> build_ping_payload();

// Payload of a CONTRACT frame: the 4-byte id, then the contract's byte form.
Result<ContractMessage> parse_contract_message(std::span<const uint8_t> payload);

}  // namespace protocol
}  // namespace quorvane::wqtr
