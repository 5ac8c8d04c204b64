// The identity block that every historical request carries as its field 1.
#pragma once

#include <string>
#include <string_view>

#include "request.pb.h"

namespace quorvane::direct {

// Identifies this client library to the service.
inline constexpr std::string_view kClientName = "quorvane";
inline constexpr std::string_view kClientVersion = "4.2.0";

// The identity block of a session: its id, the one property pair "client" = "terminal", the client
// name and version; `client_detail` stays empty.
BetaEndpoints::QueryInfo make_query_info(std::string session_uuid);

}  // namespace quorvane::direct
