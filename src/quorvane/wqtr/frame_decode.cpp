/*
 * Turns one frame read after login into events and updates the session state it touches.
 * `decode_frame` dispatches on the message code. Market data goes through the delta state into
 * fixed records, with a bar derived from trades when asked. CONTRACT frames fill the session's
 * contract map, and DISCONNECTED, METADATA, START and STOP change session flags or clear
 * per-session state. Parse failures become `WqtrControl::Error` events instead of ending the
 * stream, and unhandled codes give no event.
 */
#include "quorvane/wqtr/frame_decode.hpp"

#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "quorvane/base/log.hpp"
#include "quorvane/base/utf8.hpp"
#include "quorvane/wqtr/big_endian.hpp"
#include "quorvane/wqtr/protocol.hpp"

namespace quorvane::wqtr {
namespace {

constexpr auto kLog = log::Target::Wqtr;

// A market-data record is its contract id followed by the tick's fields, all 32-bit, in order.
template <class Record>
Record record_from(const Tick& tick) {
    // The record is filled by a raw copy of the tick's leading 32-bit values, which needs a record
    // made only of int32 fields laid out in order.
    static_assert(std::is_trivially_copyable_v<Record> && std::is_standard_layout_v<Record>);
    static_assert(sizeof(Record) <= sizeof(tick.values) && sizeof(Record) % sizeof(int32_t) == 0);
    Record record;
    // `values[0]` is the contract id, so it lands in `contract_id` and the tick fields follow it.
    std::memcpy(static_cast<void*>(&record), tick.values.data(), sizeof record);
    return record;
}
// These pin each record to one id plus the code's tick fields. A Quote's 12 fields (48 bytes)
// require 11 tick fields, so adding or dropping a field on either side stops the build instead of
// shifting values.
static_assert(sizeof(WqtrData::Quote) == (1 + tick_field_count(MessageCode::Quote)) * 4);
static_assert(sizeof(WqtrData::Trade) == (1 + tick_field_count(MessageCode::Trade)) * 4);
static_assert(sizeof(WqtrData::OpenInterest) ==
              (1 + tick_field_count(MessageCode::OpenInterest)) * 4);
static_assert(sizeof(WqtrData::Ohlcvc) == (1 + tick_field_count(MessageCode::Ohlcvc)) * 4);

template <class Alternative>
WqtrEvent control(Alternative alt) {
    return WqtrEvent{WqtrControl{std::move(alt)}};
}
template <class Record>
WqtrEvent data(const Record& record) {
    return WqtrEvent{WqtrData{record}};
}

DecodedFrame decode_market_data(MessageCode code, std::span<const uint8_t> payload,
                                DeltaState& deltas, bool derive_bars) {
    const std::optional<Tick> tick = deltas.decode_tick(code, payload);
    if (!tick) {
        // When the delta state reports `skip`, the frame gives no event; any other failure passes
        // the payload on as `RawData` with its code.
        if (deltas.skip()) return {};
        return {WqtrEvent{
            WqtrEvent::RawData{static_cast<uint8_t>(code), {payload.begin(), payload.end()}}}};
    }
    switch (code) {
        case MessageCode::Quote: return {data(record_from<WqtrData::Quote>(*tick))};
        case MessageCode::OpenInterest: return {data(record_from<WqtrData::OpenInterest>(*tick))};
        case MessageCode::Trade: {
            const auto trade = record_from<WqtrData::Trade>(*tick);
            DecodedFrame out{data(trade)};
            // A derived bar rides along in `derived` only when bars are wanted and `add_trade`
            // yields one; the trade event itself is always returned.
            if (derive_bars) {
                if (const std::optional<WqtrData::Ohlcvc> bar = deltas.add_trade(trade))
                    out.derived = data(*bar);
            }
            return out;
        }
        // Only Ohlcvc reaches this branch, because `decode_frame` sends just the four market-data
        // codes here.
        default: {  // Ohlcvc: the server's bar seeds the contract's derived bar, derived or not
            const auto bar = record_from<WqtrData::Ohlcvc>(*tick);
            deltas.seed_bar(bar);
            return {data(bar)};
        }
    }
}

Result<WqtrControl::ReqResponse> parse_req_response(std::span<const uint8_t> payload) {
    // The payload is a big-endian request id followed by a big-endian result code; bytes past the
    // first 8 are ignored.
    if (payload.size() < 8) {
        return Error::wqtr_protocol(
            fmt::format("REQ_RESPONSE payload too short: {} bytes, expected 8", payload.size()));
    }
    const int32_t result = be::get_i32(payload.data() + 4);
    // Only codes 0 to 3 name a `SubscriptionResult`, so a result of 4 or -1 is refused as a
    // protocol error rather than cast into the enum.
    if (result < 0 || result > static_cast<int32_t>(SubscriptionResult::InvalidPerms)) {
        return Error::wqtr_protocol(fmt::format("unknown REQ_RESPONSE code: {}", result));
    }
    return WqtrControl::ReqResponse{be::get_i32(payload.data()),
                                    static_cast<SubscriptionResult>(result)};
}

DecodedFrame decode_disconnected(std::span<const uint8_t> payload, SessionState& session) {
    const vxbe::RemoveReason reason = remove_reason_from_payload(payload);
    log::warn(kLog, "server disconnected us", log::kv("reason", vxbe::name(reason)));
    // Every disconnect ends the login, but only a permanent reason also asks the client to stop.
    session.authenticated.store(false);
    if (is_permanent(reason)) {
        log::error(kLog, "permanent disconnect -- stopping", log::kv("reason", vxbe::name(reason)));
        session.shutdown.store(true);
    }
    return {control(WqtrControl::Disconnected{reason})};
}

DecodedFrame decode_contract(std::span<const uint8_t> payload, SessionState& session) {
    Result<ContractMessage> parsed = protocol::parse_contract_message(payload);
    if (!parsed) {
        const std::string text = parsed.error().to_string();
        log::warn(kLog, "failed to parse CONTRACT message", log::kv("error", text));
        return {control(WqtrControl::Error{"failed to parse CONTRACT message: " + text})};
    }
    ContractMessage& msg = parsed.value();
    // The test avoids building and escaping the contract text when debug logging is off.
    if (log::enabled(kLog, spdlog::level::debug)) {
        log::debug(kLog, "contract assigned", log::kv("id", msg.id),
                   log::kv("contract", log::escape(msg.contract.to_string())));
    }
    // Stored before the event is returned, so the id is already in the map when the
    // `ContractAssigned` event leaves this function.
    session.contracts.assign(msg.id, msg.contract);
    return {control(WqtrControl::ContractAssigned{msg.id, std::move(msg.contract)})};
}

DecodedFrame decode_req_response(std::span<const uint8_t> payload) {
    Result<WqtrControl::ReqResponse> parsed = parse_req_response(payload);
    if (!parsed) {
        const std::string text = parsed.error().to_string();
        log::warn(kLog, "failed to parse REQ_RESPONSE", log::kv("error", text));
        return {control(WqtrControl::Error{"failed to parse REQ_RESPONSE: " + text})};
    }
    log::debug(kLog, "subscription response", log::kv("req_id", parsed->req_id),
               log::kv("result", name(parsed->result)));
    return {control(*parsed)};
}

// Market open or close: ids and delta histories of the old session are void.
DecodedFrame decode_session_edge(bool open, SessionState& session, DeltaState& deltas) {
    log::info(kLog, open ? "market open signal received" : "market close signal received");
    // Both are emptied before the event is made, so no delta history or id from the old session
    // carries into the new one.
    deltas.clear();
    session.contracts.clear();
    if (open) return {control(WqtrControl::MarketOpen{})};
    return {control(WqtrControl::MarketClose{})};
}

}  // namespace

DecodedFrame decode_frame(MessageCode code, std::span<const uint8_t> payload, SessionState& session,
                          DeltaState& deltas, bool derive_bars) {
    switch (code) {
        case MessageCode::Quote:
        case MessageCode::Trade:
        case MessageCode::OpenInterest:
        case MessageCode::Ohlcvc: return decode_market_data(code, payload, deltas, derive_bars);
        case MessageCode::Metadata: {
            // Permissions arrive as text, and invalid UTF-8 is replaced rather than refused;
            // receiving this frame marks the session authenticated.
            std::string permissions = utf8::lossy(payload);
            log::debug(kLog, "received METADATA", log::kv("permissions", log::escape(permissions)));
            session.authenticated.store(true);
            return {control(WqtrControl::LoginSuccess{std::move(permissions)})};
        }
        case MessageCode::Error: {
            std::string message = utf8::lossy(payload);
            log::warn(kLog, "server error", log::kv("message", log::escape(message)));
            return {control(WqtrControl::ServerError{std::move(message)})};
        }
        case MessageCode::Disconnected: return decode_disconnected(payload, session);
        case MessageCode::Contract: return decode_contract(payload, session);
        case MessageCode::Start: return decode_session_edge(true, session, deltas);
        case MessageCode::Stop: return decode_session_edge(false, session, deltas);
        case MessageCode::ReqResponse: return decode_req_response(payload);
        // Other codes give an empty frame and are logged only at trace level.
        default:
            log::trace(kLog, "ignoring unhandled frame type", log::kv("code", name(code)));
            return {};
    }
}

}  // namespace quorvane::wqtr
