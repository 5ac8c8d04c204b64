/*
 * Builds the library client by connecting the historical client first and, on success, wrapping it
 * with a copy of the credentials.
 */
#include "quorvane/unified.hpp"

namespace quorvane::unified {

Result<std::unique_ptr<Quorvane>> Quorvane::connect(const Credentials& creds, DirectConfig config) {
    auto client = direct::DirectClient::connect(creds, std::move(config));
    if (!client) return std::move(client).error();
    return std::make_unique<Quorvane>(std::move(client).value(), creds);
}

}  // namespace quorvane::unified
