// Turns each frame read after the login into at most two stream events, keeping the connection's
// shared state (flags, contract map) and the delta state current. Never fails: frames that do not
// parse become error or raw-data events, unexpected codes are logged and dropped.
#pragma once

#include <atomic>
#include <optional>
#include <span>

#include "quorvane/wqtr/codec.hpp"
#include "quorvane/wqtr/contract_map.hpp"
#include "quorvane/wqtr/events.hpp"
#include "quorvane/wqtr/message_code.hpp"

namespace quorvane::wqtr {

// State one connection shares between the client, its I/O thread and its ping thread.
struct SessionState {
    // Set by shutdown, by a permanent disconnect reason and when the I/O thread ends for good.
    std::atomic<bool> shutdown{false};
    // The login has just succeeded when a session starts; a DISCONNECTED frame clears it and a
    // METADATA frame sets it again.
    std::atomic<bool> authenticated{true};
    // Set by a stream thread that failed in a way it cannot recover from (memory ran out): the
    // I/O thread then ends the stream as lost.
    std::atomic<bool> failed{false};
    ContractMap contracts;
};

struct DecodedFrame {
    std::optional<WqtrEvent> primary{};
    // A bar derived from a trade; published after the trade itself.
    std::optional<WqtrEvent> derived{};
};

// `derive_bars`: whether trades update and emit the bars seeded by the server's bars.
DecodedFrame decode_frame(MessageCode code, std::span<const uint8_t> payload, SessionState& session,
                          DeltaState& deltas, bool derive_bars);

}  // namespace quorvane::wqtr
