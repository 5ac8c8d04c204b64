// The index, market calendar and interest-rate queries of the query table.
#include "quorvane/direct/queries.hpp"

namespace quorvane::direct {

std::span<const Query> index_queries() { return {}; }
std::span<const Query> calendar_queries() { return {}; }
std::span<const Query> interest_rate_queries() { return {}; }

}  // namespace quorvane::direct
