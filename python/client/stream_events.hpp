// Stream events for Python: the dicts a poller gets, the event slot of a Quorvane instance, and
// next_event, which waits for an event with the GIL released.
#pragma once

#include "py/ref.hpp"

#include <memory>

#include "client/client.hpp"
#include "quorvane/polling/buffered_event.hpp"

namespace quorvane::python {

// A new dict: "kind" first, then the event's fields in order; nullptr with an exception set.
PyObject* buffered_event_to_dict(const polling::BufferedEvent& event);

// Installs a fresh queue's receiving end in the slot; the previous one is released with any
// events still in it. GIL held.
void install_events(ClientState& state, std::unique_ptr<polling::EventReceiver> receiver);
// Empties the slot, discarding queued events. GIL held.
void clear_events(ClientState& state);

// Quorvane.next_event(timeout_ms) (METH_FASTCALL | METH_KEYWORDS).
PyObject* next_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace quorvane::python
