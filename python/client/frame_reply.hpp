// The DataFrame variants of the query methods: a query's reply as a pandas DataFrame, built from
// the reply's chunks without dicts (frame_reply.cpp).
#pragma once

#include "py/ref.hpp"

#include <span>

#include "quorvane/direct/queries.hpp"

namespace quorvane::python {

// The DataFrame of query `q`'s reply, equal to pandas.DataFrame of its list of dicts. GIL held;
// released while waiting.
template <class R>
PyObject* frame_from_reply(const direct::DirectClient& client, const direct::Query& q,
                           std::span<const direct::ArgValue> args);

}  // namespace quorvane::python
