// Stream events for tests: building expected events and frames, and a callback that records
// what the stream delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvane/wqtr/events.hpp"
#include "quorvane/wqtr/message_code.hpp"
#include "quorvane/wqtr/ring.hpp"

namespace wqtr_test {

using quorvane::wqtr::WqtrControl;
using quorvane::wqtr::WqtrData;
using quorvane::wqtr::WqtrEvent;

template <class Alternative>
WqtrEvent control(Alternative alt) {
    return WqtrEvent{WqtrControl{std::move(alt)}};
}
template <class Record>
WqtrEvent data(Record record) {
    return WqtrEvent{WqtrData{record}};
}

inline WqtrEvent login_success(std::string permissions) {
    return control(WqtrControl::LoginSuccess{std::move(permissions)});
}
inline WqtrEvent disconnected(vxbe::RemoveReason reason) { return control(WqtrControl::Disconnected{reason}); }

// The bytes of one frame.
inline std::vector<uint8_t> frame_bytes(quorvane::wqtr::MessageCode code, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> out;
    out.reserve(2 + payload.size());
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.push_back(static_cast<uint8_t>(code));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A REQ_RESPONSE payload: request id and result, both 32-bit big-endian.
inline std::vector<uint8_t> req_response_payload(int32_t id, int32_t result = 0) {
    std::vector<uint8_t> out;
    for (const int32_t v : {id, result})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift));
    return out;
}

// Records every event the stream delivers; safe to read from the test's thread at any time.
class EventLog {
public:
    quorvane::wqtr::EventCallback callback() {
        return [this](const WqtrEvent& event) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
            }
            cv_.notify_all();
        };
    }
    std::vector<WqtrEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // Waits until `count` events have arrived; false after `timeout`.
    bool wait_for_count(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    // Waits until an event equal to `event` has arrived; false after `timeout`.
    bool wait_for(const WqtrEvent& event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const WqtrEvent& e : events_)
                if (e == event) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<WqtrEvent> events_;
};

}  // namespace wqtr_test
