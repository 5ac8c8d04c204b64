// Stream events for tests: building expected events and frames, and a callback that records
// what the stream delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/wqtr/events.hpp"
#include "quorvane/wqtr/message_code.hpp"
#include "quorvane/wqtr/ring.hpp"

namespace quorvane::testing {

template <class Alternative>
wqtr::WqtrEvent control(Alternative alt) {
    return wqtr::WqtrEvent{wqtr::WqtrControl{std::move(alt)}};
}
template <class Record>
wqtr::WqtrEvent data(Record record) {
    return wqtr::WqtrEvent{wqtr::WqtrData{record}};
}

wqtr::WqtrEvent login_success(std::string permissions);
wqtr::WqtrEvent disconnected(vxbe::RemoveReason reason);

// A REQ_RESPONSE payload: request id and result, both 32-bit big-endian.
std::vector<uint8_t> req_response_payload(int32_t id, int32_t result = 0);

// Records every event the stream delivers; safe to read from the test's thread at any time.
class EventLog {
public:
    wqtr::EventCallback callback();
    std::vector<wqtr::WqtrEvent> events() const;
    size_t size() const;
    // Waits until `count` events have arrived; false once none has arrived for `stall`. A long
    // run of events may take long on a loaded machine: only a stream that stops fails.
    bool wait_for_count(size_t count,
                        std::chrono::milliseconds stall = std::chrono::seconds(30)) const;
    // Waits until an event equal to `event` has arrived; false after `timeout` (a bound for an
    // event that is due, generous for a loaded machine).
    bool wait_for(const wqtr::WqtrEvent& event,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<wqtr::WqtrEvent> events_;
};

}  // namespace quorvane::testing
