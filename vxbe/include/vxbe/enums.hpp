// Security type and the stream's disconnect reasons.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vxbe {

// The enumerator values equal the wire bytes 0..3, which lets sec_type_from_byte cast the byte
// directly.
enum class SecType : int32_t { Stock = 0, Option = 1, Index = 2, Rate = 3 };

// Debug text: "Stock", "Option", "Index", "Rate".
constexpr std::string_view name(SecType t) {
    switch (t) {
        case SecType::Stock: return "Stock";
        case SecType::Option: return "Option";
        case SecType::Index: return "Index";
        case SecType::Rate: return "Rate";
    }
    // Reached only for a value outside the enumerators, such as static_cast<SecType>(7).
    return "Unknown";
}

// Upper-case text used by the contract text form and the full-trade subscription.
constexpr std::string_view upper_name(SecType t) {
    switch (t) {
        case SecType::Stock: return "STOCK";
        case SecType::Option: return "OPTION";
        case SecType::Index: return "INDEX";
        case SecType::Rate: return "RATE";
    }
    return "UNKNOWN";
}

// The wire byte 0..3; anything else names no security type.
constexpr std::optional<SecType> sec_type_from_byte(uint8_t b) {
    // For example, 2 gives Index and 4 gives nothing.
    if (b > 3) return std::nullopt;
    return static_cast<SecType>(b);
}

// Values 10 and 11 are absent. Unspecified (-1) never comes from a server code directly;
// remove_reason_from_code returns it for codes it cannot map.
enum class RemoveReason : int16_t {
    Unspecified = -1,
    InvalidCredentials = 0,
    InvalidLoginValues = 1,
    InvalidLoginSize = 2,
    GeneralValidationError = 3,
    TimedOut = 4,
    ClientForcedDisconnect = 5,
    AccountAlreadyConnected = 6,
    SessionTokenExpired = 7,
    InvalidSessionToken = 8,
    FreeAccount = 9,
    TooManyRequests = 12,
    NoStartDate = 13,
    LoginTimedOut = 14,
    ServerRestarting = 15,
    SessionTokenNotFound = 16,
    ServerUserDoesNotExist = 17,
    InvalidCredentialsNullUser = 18,
};

constexpr std::string_view name(RemoveReason r) {
    switch (r) {
        case RemoveReason::Unspecified: return "Unspecified";
        case RemoveReason::InvalidCredentials: return "InvalidCredentials";
        case RemoveReason::InvalidLoginValues: return "InvalidLoginValues";
        case RemoveReason::InvalidLoginSize: return "InvalidLoginSize";
        case RemoveReason::GeneralValidationError: return "GeneralValidationError";
        case RemoveReason::TimedOut: return "TimedOut";
        case RemoveReason::ClientForcedDisconnect: return "ClientForcedDisconnect";
        case RemoveReason::AccountAlreadyConnected: return "AccountAlreadyConnected";
        case RemoveReason::SessionTokenExpired: return "SessionTokenExpired";
        case RemoveReason::InvalidSessionToken: return "InvalidSessionToken";
        case RemoveReason::FreeAccount: return "FreeAccount";
        case RemoveReason::TooManyRequests: return "TooManyRequests";
        case RemoveReason::NoStartDate: return "NoStartDate";
        case RemoveReason::LoginTimedOut: return "LoginTimedOut";
        case RemoveReason::ServerRestarting: return "ServerRestarting";
        case RemoveReason::SessionTokenNotFound: return "SessionTokenNotFound";
        case RemoveReason::ServerUserDoesNotExist: return "ServerUserDoesNotExist";
        case RemoveReason::InvalidCredentialsNullUser: return "InvalidCredentialsNullUser";
    }
    // A value outside the enumerators gets the same text as Unspecified itself.
    return "Unspecified";
}

// The server's unsigned 16-bit code: 10, 11 and codes above 18 name no reason.
constexpr RemoveReason remove_reason_from_code(uint16_t code) {
    // Only 0..9 and 12..18 reach the cast, and each is an enumerator: 12 gives TooManyRequests,
    // while 10 and 65535 give Unspecified.
    if (code > 18 || code == 10 || code == 11) return RemoveReason::Unspecified;
    return static_cast<RemoveReason>(static_cast<int16_t>(code));
}

}  // namespace vxbe
