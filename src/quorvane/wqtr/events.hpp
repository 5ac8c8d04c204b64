// Stream events: what each frame read after the login becomes. Market data keeps the server's
// raw integers (prices with their price type); control events carry the session's news.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvane/wqtr/contract.hpp"
#include "vxbe/enums.hpp"

namespace quorvane::wqtr {

// Market data. Every field is a signed 32-bit integer, `contract_id` first, then the tick's values
// in the order the server sends them: a tick's decoded values map onto these records one to one.
struct WqtrData {
    struct Quote {
        int32_t contract_id = 0;
        int32_t ms_of_day = 0;
        int32_t bid_size = 0;
        int32_t bid_exchange = 0;
        int32_t bid = 0;
        int32_t bid_condition = 0;
        int32_t ask_size = 0;
        int32_t ask_exchange = 0;
        int32_t ask = 0;
        int32_t ask_condition = 0;
        int32_t price_type = 0;
        int32_t date = 0;
        friend bool operator==(const Quote&, const Quote&) = default;
    };
    struct Trade {
        int32_t contract_id = 0;
        int32_t ms_of_day = 0;
        int32_t sequence = 0;
        int32_t ext_condition1 = 0;
        int32_t ext_condition2 = 0;
        int32_t ext_condition3 = 0;
        int32_t ext_condition4 = 0;
        int32_t condition = 0;
        int32_t size = 0;
        int32_t exchange = 0;
        int32_t price = 0;
        int32_t condition_flags = 0;
        int32_t price_flags = 0;
        int32_t volume_type = 0;
        int32_t records_back = 0;
        int32_t price_type = 0;
        int32_t date = 0;
        friend bool operator==(const Trade&, const Trade&) = default;
    };
    struct OpenInterest {
        int32_t contract_id = 0;
        int32_t ms_of_day = 0;
        int32_t open_interest = 0;
        int32_t date = 0;
        friend bool operator==(const OpenInterest&, const OpenInterest&) = default;
    };
    // From the server, or derived from trades.
    struct Ohlcvc {
        int32_t contract_id = 0;
        int32_t ms_of_day = 0;
        int32_t open = 0;
        int32_t high = 0;
        int32_t low = 0;
        int32_t close = 0;
        int32_t volume = 0;
        int32_t count = 0;
        int32_t price_type = 0;
        int32_t date = 0;
        friend bool operator==(const Ohlcvc&, const Ohlcvc&) = default;
    };

    std::variant<Quote, Trade, OpenInterest, Ohlcvc> value;
    friend bool operator==(const WqtrData&, const WqtrData&) = default;
};

// The server's answer to a subscribe or unsubscribe request.
enum class SubscriptionResult : uint8_t {
    Subscribed = 0,
    Error = 1,
    MaxStreamsReached = 2,
    InvalidPerms = 3
};

constexpr std::string_view name(SubscriptionResult r) {
    switch (r) {
        case SubscriptionResult::Subscribed: return "Subscribed";
        case SubscriptionResult::Error: return "Error";
        case SubscriptionResult::MaxStreamsReached: return "MaxStreamsReached";
        case SubscriptionResult::InvalidPerms: return "InvalidPerms";
    }
    return "Unknown";
}

struct WqtrControl {
    struct LoginSuccess {
        std::string permissions;
        friend bool operator==(const LoginSuccess&, const LoginSuccess&) = default;
    };
    struct ContractAssigned {
        int32_t id = 0;
        Contract contract;
        friend bool operator==(const ContractAssigned&, const ContractAssigned&) = default;
    };
    struct ReqResponse {
        int32_t req_id = 0;
        SubscriptionResult result = SubscriptionResult::Subscribed;
        friend bool operator==(const ReqResponse&, const ReqResponse&) = default;
    };
    struct MarketOpen {
        friend bool operator==(const MarketOpen&, const MarketOpen&) = default;
    };
    struct MarketClose {
        friend bool operator==(const MarketClose&, const MarketClose&) = default;
    };
    struct ServerError {
        std::string message;
        friend bool operator==(const ServerError&, const ServerError&) = default;
    };
    struct Disconnected {
        vxbe::RemoveReason reason = vxbe::RemoveReason::Unspecified;
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    // A CONTRACT or REQ_RESPONSE frame whose payload does not parse.
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    std::variant<LoginSuccess, ContractAssigned, ReqResponse, MarketOpen, MarketClose, ServerError,
                 Disconnected, Error>
        value;
    friend bool operator==(const WqtrControl&, const WqtrControl&) = default;
};

struct WqtrEvent {
    // A market-data frame whose payload gave no tick.
    struct RawData {
        uint8_t code = 0;
        std::vector<uint8_t> payload;
        friend bool operator==(const RawData&, const RawData&) = default;
    };
    // No data; nothing in the client makes it.
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };

    std::variant<WqtrData, WqtrControl, RawData, Empty> value;
    friend bool operator==(const WqtrEvent&, const WqtrEvent&) = default;
};

// The reason of a DISCONNECTED payload: its first two bytes, big-endian; codes 10, 11, those above
// 18 and payloads under two bytes give Unspecified.
inline vxbe::RemoveReason remove_reason_from_payload(std::span<const uint8_t> payload) {
    if (payload.size() < 2) return vxbe::RemoveReason::Unspecified;
    return vxbe::remove_reason_from_code(static_cast<uint16_t>(payload[0] << 8 | payload[1]));
}

// Reasons after which the session cannot go on and the client stops.
constexpr bool is_permanent(vxbe::RemoveReason reason) {
    using R = vxbe::RemoveReason;
    switch (reason) {
        case R::InvalidCredentials:
        case R::InvalidLoginValues:
        case R::InvalidLoginSize:
        case R::AccountAlreadyConnected:
        case R::FreeAccount:
        case R::ServerUserDoesNotExist:
        case R::InvalidCredentialsNullUser: return true;
        default: return false;
    }
}

}  // namespace quorvane::wqtr
