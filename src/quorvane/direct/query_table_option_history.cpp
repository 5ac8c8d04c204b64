// The option history, greeks history and at-time queries of the query table.
#include "quorvane/direct/queries.hpp"

namespace quorvane::direct {

std::span<const Query> option_history_queries() { return {}; }
std::span<const Query> option_greeks_queries() { return {}; }
std::span<const Query> option_at_time_queries() { return {}; }

}  // namespace quorvane::direct
