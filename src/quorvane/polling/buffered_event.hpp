// Stream events as a poller takes them: owned values with prices already scaled, made on the
// stream's consumer thread so that the polling thread only has to build a Python object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvane/wqtr/events.hpp"

namespace quorvane::polling {

struct BufferedEvent {
    struct Quote {
        int32_t contract_id = 0;
        int32_t ms_of_day = 0;
        int32_t bid_size = 0;
        int32_t bid_exchange = 0;
        double bid = 0;
        int32_t bid_condition = 0;
        int32_t ask_size = 0;
        int32_t ask_exchange = 0;
        double ask = 0;
        int32_t ask_condition = 0;
        int32_t date = 0;
        friend bool operator==(const Quote&, const Quote&) = default;
    };
    // The four extended conditions are not carried.
    struct Trade {
        int32_t contract_id = 0;
        int32_t ms_of_day = 0;
        int32_t sequence = 0;
        int32_t condition = 0;
        int32_t size = 0;
        int32_t exchange = 0;
        double price = 0;
        int32_t price_raw = 0;
        int32_t price_type = 0;  // as received, not capped
        int32_t condition_flags = 0;
        int32_t price_flags = 0;
        int32_t volume_type = 0;
        int32_t records_back = 0;
        int32_t date = 0;
        friend bool operator==(const Trade&, const Trade&) = default;
    };
    // Carries no price: the stream's own record as it is.
    using OpenInterest = wqtr::WqtrData::OpenInterest;
    struct Ohlcvc {
        int32_t contract_id = 0;
        int32_t ms_of_day = 0;
        double open = 0;
        double high = 0;
        double low = 0;
        double close = 0;
        int32_t volume = 0;
        int32_t count = 0;
        int32_t date = 0;
        friend bool operator==(const Ohlcvc&, const Ohlcvc&) = default;
    };
    struct RawData {
        uint8_t code = 0;
        std::vector<uint8_t> payload;
        friend bool operator==(const RawData&, const RawData&) = default;
    };
    // Every control event, and any event of no other kind ("unknown").
    struct Control {
        std::string kind;  // "login_success", "contract_assigned", ...
        std::optional<std::string> detail;
        std::optional<int32_t> id;
        friend bool operator==(const Control&, const Control&) = default;
    };

    std::variant<Quote, Trade, OpenInterest, Ohlcvc, RawData, Control> value;
    friend bool operator==(const BufferedEvent&, const BufferedEvent&) = default;
};

// Converts one stream event; prices are scaled with the event's own price type.
BufferedEvent wqtr_event_to_buffered(const wqtr::WqtrEvent& event);

}  // namespace quorvane::polling
