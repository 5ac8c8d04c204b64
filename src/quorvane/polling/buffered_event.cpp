/*
 * Converts each stream event into an owned BufferedEvent through overloaded convert functions, one
 * per alternative, picked by std::visit at each level of the event's variants. Data events have
 * their raw integer prices scaled by Scale with that event's own price type. Control events become
 * a Control with a kind string, an optional detail and an optional id. Raw data keeps its code and
 * payload, and an empty event becomes an "unknown" control.
 */
#include "quorvane/polling/buffered_event.hpp"

#include "vxbe/price.hpp"

namespace quorvane::polling {
namespace {

using wqtr::WqtrControl;
using wqtr::WqtrData;
using Control = BufferedEvent::Control;

// Every price of one event is read with that event's price type.
struct Scale {
    int32_t price_type;
    double operator()(int32_t raw) const { return vxbe::price_to_f64(raw, price_type); }
};

BufferedEvent convert(const WqtrData::Quote& d) {
    const Scale p{d.price_type};
    return {BufferedEvent::Quote{d.contract_id, d.ms_of_day, d.bid_size, d.bid_exchange, p(d.bid),
                                 d.bid_condition, d.ask_size, d.ask_exchange, p(d.ask),
                                 d.ask_condition, d.date}};
}

BufferedEvent convert(const WqtrData::Trade& d) {
    const Scale p{d.price_type};
    // The trade keeps both the scaled price and the raw price with its price type, so the received
    // values stay available beside the double.
    return {BufferedEvent::Trade{d.contract_id, d.ms_of_day, d.sequence, d.condition, d.size,
                                 d.exchange, p(d.price), d.price, d.price_type, d.condition_flags,
                                 d.price_flags, d.volume_type, d.records_back, d.date}};
}

// Open interest carries no price, so the stream's record is taken over as it is.
BufferedEvent convert(const WqtrData::OpenInterest& d) { return {d}; }

BufferedEvent convert(const WqtrData::Ohlcvc& d) {
    const Scale p{d.price_type};
    return {BufferedEvent::Ohlcvc{d.contract_id, d.ms_of_day, p(d.open), p(d.high), p(d.low),
                                  p(d.close), d.volume, d.count, d.date}};
}

// Only the login carries its permissions as detail and no id; the kinds without data below leave
// both empty.
Control convert(const WqtrControl::LoginSuccess& c) { return {"login_success", c.permissions, {}}; }
Control convert(const WqtrControl::ContractAssigned& c) {
    return {"contract_assigned", c.contract.to_string(), c.id};
}
Control convert(const WqtrControl::ReqResponse& c) {
    return {"req_response", std::string(wqtr::name(c.result)), c.req_id};
}
Control convert(const WqtrControl::MarketOpen&) { return {"market_open", {}, {}}; }
Control convert(const WqtrControl::MarketClose&) { return {"market_close", {}, {}}; }
Control convert(const WqtrControl::ServerError& c) { return {"server_error", c.message, {}}; }
Control convert(const WqtrControl::Disconnected& c) {
    return {"disconnected", std::string(vxbe::name(c.reason)), {}};
}
Control convert(const WqtrControl::Error& c) { return {"error", c.message, {}}; }

BufferedEvent convert(const WqtrData& data) {
    return std::visit([](const auto& d) { return convert(d); }, data.value);
}
BufferedEvent convert(const WqtrControl& control) {
    // Every control overload yields a Control, so the result is wrapped once here into the
    // BufferedEvent variant.
    return {std::visit([](const auto& c) { return convert(c); }, control.value)};
}
BufferedEvent convert(const wqtr::WqtrEvent::RawData& raw) {
    return {BufferedEvent::RawData{raw.code, raw.payload}};
}
// An event with nothing in it still reaches the poller, as a control of kind "unknown" with no
// detail or id.
BufferedEvent convert(const wqtr::WqtrEvent::Empty&) { return {Control{"unknown", {}, {}}}; }

}  // namespace

BufferedEvent wqtr_event_to_buffered(const wqtr::WqtrEvent& event) {
    return std::visit([](const auto& e) { return convert(e); }, event.value);
}

}  // namespace quorvane::polling
