/*
 * Builds the identity block from a session id, adding the fixed client property, name and version.
 */
#include "quorvane/direct/query_info.hpp"

#include <utility>

namespace quorvane::direct {

BetaEndpoints::QueryInfo make_query_info(std::string session_uuid) {
    BetaEndpoints::QueryInfo info;
    info.mutable_auth_token()->set_session_uuid(std::move(session_uuid));
    (*info.mutable_properties())["client"] = "terminal";
    info.set_client_name(std::string(kClientName));
    info.set_client_version(std::string(kClientVersion));
    return info;
}

}  // namespace quorvane::direct
