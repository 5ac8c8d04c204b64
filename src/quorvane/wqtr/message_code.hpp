// The one-byte message codes of the streaming protocol and their log names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::wqtr {

// C = sent by the client, S = sent by the server.
enum class MessageCode : uint8_t {
    Credentials = 0,          // C  login: e-mail and password
    SessionToken = 1,         // S  ignored
    Info = 2,                 // S  ignored
    Metadata = 3,             // S  login accepted; payload is the permissions text
    Connected = 4,            // S  ignored
    Ping = 10,                // C  heartbeat
    Error = 11,               // S  error text
    Disconnected = 12,        // S  16-bit reason
    Reconnected = 13,         // S  ignored
    Contract = 20,            // S  assigns an id to a contract
    Quote = 21,               // S tick / C subscribe
    Trade = 22,               // S tick / C subscribe (one contract or a whole security type)
    OpenInterest = 23,        // S tick / C subscribe
    Ohlcvc = 24,              // S  bar tick
    Start = 30,               // S  market open
    Restart = 31,             // S  ignored
    Stop = 32,                // S market close / C end of session
    ReqResponse = 40,         // S  result of a (un)subscribe request
    RemoveQuote = 51,         // C  unsubscribe
    RemoveTrade = 52,         // C
    RemoveOpenInterest = 53,  // C
};

namespace detail {

struct CodeName {
    MessageCode code;
    std::string_view name;
};

inline constexpr std::array<CodeName, 21> kMessageCodes = {{
    {MessageCode::Credentials, "Credentials"},
    {MessageCode::SessionToken, "SessionToken"},
    {MessageCode::Info, "Info"},
    {MessageCode::Metadata, "Metadata"},
    {MessageCode::Connected, "Connected"},
    {MessageCode::Ping, "Ping"},
    {MessageCode::Error, "Error"},
    {MessageCode::Disconnected, "Disconnected"},
    {MessageCode::Reconnected, "Reconnected"},
    {MessageCode::Contract, "Contract"},
    {MessageCode::Quote, "Quote"},
    {MessageCode::Trade, "Trade"},
    {MessageCode::OpenInterest, "OpenInterest"},
    {MessageCode::Ohlcvc, "Ohlcvc"},
    {MessageCode::Start, "Start"},
    {MessageCode::Restart, "Restart"},
    {MessageCode::Stop, "Stop"},
    {MessageCode::ReqResponse, "ReqResponse"},
    {MessageCode::RemoveQuote, "RemoveQuote"},
    {MessageCode::RemoveTrade, "RemoveTrade"},
    {MessageCode::RemoveOpenInterest, "RemoveOpenInterest"},
}};

// Index into kMessageCodes per byte value, -1 for bytes that are no code.
inline constexpr std::array<int8_t, 256> kCodeIndex = [] {
    std::array<int8_t, 256> index{};
    index.fill(-1);
    for (size_t i = 0; i < kMessageCodes.size(); ++i)
        index[static_cast<uint8_t>(kMessageCodes[i].code)] = static_cast<int8_t>(i);
    return index;
}();

}  // namespace detail

// The code a byte names, or nothing when it is none of the 21.
constexpr std::optional<MessageCode> message_code_from_byte(uint8_t b) {
    if (detail::kCodeIndex[b] < 0) return std::nullopt;
    return static_cast<MessageCode>(b);
}

// The name logs print ("Quote", "ReqResponse", ...).
constexpr std::string_view name(MessageCode code) {
    const int8_t i = detail::kCodeIndex[static_cast<uint8_t>(code)];
    return i < 0 ? std::string_view("Unknown") : detail::kMessageCodes[static_cast<size_t>(i)].name;
}

}  // namespace quorvane::wqtr
