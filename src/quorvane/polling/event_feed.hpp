// The stream's event callback for pollers: each event is converted on the stream's consumer
// thread and queued; a poller takes the converted events in order.
#pragma once

#include <memory>

#include "quorvane/polling/buffered_event.hpp"
#include "quorvane/polling/event_queue.hpp"

namespace quorvane::polling {

using EventSender = Sender<BufferedEvent>;
using EventReceiver = Receiver<BufferedEvent>;

// Owns the sending end; copies share it. Never blocks and never fails: once the receiving end is
// gone, converted events are dropped.
class QueueingCallback {
public:
    explicit QueueingCallback(EventSender sender) : sender_(std::move(sender)) {}
    void operator()(const wqtr::WqtrEvent& event) const {
        sender_.push(wqtr_event_to_buffered(event));
    }

private:
    EventSender sender_;
};

struct EventFeed {
    QueueingCallback callback;
    std::unique_ptr<EventReceiver> receiver;
};

inline EventFeed make_event_feed() {
    auto [sender, receiver] = make_queue<BufferedEvent>();
    return {QueueingCallback(std::move(sender)), std::move(receiver)};
}

}  // namespace quorvane::polling
