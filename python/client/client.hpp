// The Quorvane class: the state an instance holds (the facade, the polled event queue of its
// stream) and the method tables the class is made from.
#pragma once

#include "py/ref.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "quorvane/polling/event_feed.hpp"
#include "quorvane/unified/quorvane.hpp"

namespace quorvane::python {

// The receiving end of a stream's event queue. `poll_mutex` lets one poller wait at a time; it
// is taken only with the GIL released.
struct PolledQueue {
    explicit PolledQueue(std::unique_ptr<polling::EventReceiver> r) : receiver(std::move(r)) {}
    std::mutex poll_mutex;
    std::unique_ptr<polling::EventReceiver> receiver;
    // Events already moved out of the receiver, oldest first; guarded by poll_mutex.
    std::deque<polling::BufferedEvent> taken;

    // The oldest event if one is waiting (poll_mutex held); never waits.
    std::optional<polling::BufferedEvent> try_take() {
        if (taken.empty()) receiver->take_all(taken);
        if (taken.empty()) return std::nullopt;
        std::optional<polling::BufferedEvent> event(std::move(taken.front()));
        taken.pop_front();
        return event;
    }
};

// What a Quorvane instance holds. Members end in reverse order: the facade, and with it a
// running stream, goes before the event slot.
struct ClientState {
    explicit ClientState(std::shared_ptr<unified::Quorvane> f) : facade(std::move(f)) {}
    // Goes as runtime::release_of says. In a process forked from the one that made the client,
    // the event queue is left as it is: the parent's stream thread may have held its lock at the
    // fork (the facade leaves its own parts likewise). While the interpreter finalises, the
    // stream is stopped and the historical channel left to the process's exit. Else the stream
    // is stopped and the channel closed with the GIL released: stopping waits for the stream's
    // threads, and the other Python threads run meanwhile.
    ~ClientState();
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    // The event slot: taken only with the GIL held, for a copy or a swap of `events`.
    std::mutex events_mutex;
    std::shared_ptr<PolledQueue> events;  // none until a stream starts, and after stop_streaming
    std::shared_ptr<unified::Quorvane> facade;
};

PyTypeObject& quorvane_type();
// The state of a Quorvane instance (`self` must be one).
ClientState& state_of(PyObject* self);
// The facade held by a Quorvane instance.
const unified::Quorvane& client_of(PyObject* self);
std::shared_ptr<unified::Quorvane> client_ptr(PyObject* self);

// The methods of the class, without a sentinel, each table built once: the streaming methods
// (streaming.cpp), then the query methods and their DataFrame variants (queries.cpp). The query
// methods' entries only reserve their places: install_query_methods puts the real ones there.
std::span<const PyMethodDef> streaming_methods();
std::span<const PyMethodDef> query_methods();
// Replaces the query methods of the ready `type`, keeping their order, by functions that take the
// receiver as first argument and check it themselves. 0, or -1 with an exception set.
int install_query_methods(PyTypeObject& type, PyObject* module_name);

}  // namespace quorvane::python
