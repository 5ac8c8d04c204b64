// The option list and snapshot queries of the query table.
#include "quorvane/direct/queries.hpp"

namespace quorvane::direct {

std::span<const Query> option_reference_queries() { return {}; }

}  // namespace quorvane::direct
