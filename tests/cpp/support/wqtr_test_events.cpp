/*
 * Builds expected stream events and REQ_RESPONSE payloads, and records delivered events in a
 * mutex-guarded vector. Each recorded event wakes the waits through one condition variable.
 */
#include "support/wqtr_test_events.hpp"

namespace quorvane::testing {

using wqtr::WqtrControl;
using wqtr::WqtrEvent;

WqtrEvent login_success(std::string permissions) {
    return control(WqtrControl::LoginSuccess{std::move(permissions)});
}

WqtrEvent disconnected(vxbe::RemoveReason reason) {
    return control(WqtrControl::Disconnected{reason});
}

// Encodes each value most significant byte first. For example, id 1 with result 0 gives 00 00 00
// 01 00 00 00 00, and -1 gives FF FF FF FF through the unsigned cast.
std::vector<uint8_t> req_response_payload(int32_t id, int32_t result) {
    std::vector<uint8_t> out;
    for (const int32_t v : {id, result})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift));
    return out;
}

wqtr::EventCallback EventLog::callback() {
    // Captures `this`, so the log must outlive every call of the returned callback. The notify
    // comes after the lock is released.
    return [this](const WqtrEvent& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        cv_.notify_all();
    };
}

std::vector<WqtrEvent> EventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

size_t EventLog::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

// The stall is measured from the last change in size, not from the start. For example, a count of
// 3 with events arriving every 20 s and a stall of 30 s succeeds after 60 s. If `count` has
// already been reached, it returns true at once.
bool EventLog::wait_for_count(size_t count, std::chrono::milliseconds stall) const {
    std::unique_lock lock(mutex_);
    for (size_t seen = events_.size(); seen < count; seen = events_.size())
        if (!cv_.wait_for(lock, stall, [&] { return events_.size() != seen; })) return false;
    return true;
}

bool EventLog::wait_for(const WqtrEvent& event, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs before the first wait, so an event already recorded matches at once. Each
    // wake rescans the whole log.
    return cv_.wait_for(lock, timeout, [&] {
        for (const WqtrEvent& e : events_)
            if (e == event) return true;
        return false;
    });
}

}  // namespace quorvane::testing
