// The methods of the historical service "BetaEndpoints.BetaZorvikTerminal": one table of the 60
// method paths, from which the method names and request type names are derived.
#pragma once

#include <span>
#include <string_view>

namespace quorvane::direct {

inline constexpr std::string_view kServiceName = "BetaEndpoints.BetaZorvikTerminal";
inline constexpr std::string_view kServicePathPrefix = "/BetaEndpoints.BetaZorvikTerminal/";

// One server-streaming method of the service.
struct Endpoint {
    std::string_view path;  // "/BetaEndpoints.BetaZorvikTerminal/GetStockHistoryEod"

    // "GetStockHistoryEod"
    constexpr std::string_view method() const { return path.substr(kServicePathPrefix.size()); }
    // "StockHistoryEod": the method takes `<name>Request` whose field 2 is `<name>RequestQuery`.
    constexpr std::string_view name() const { return method().substr(3); }
};

// All 60 methods, sorted by path.
std::span<const Endpoint> endpoints();

// The method named `method` ("GetStockHistoryEod"), or nullptr.
const Endpoint* find_endpoint(std::string_view method);

// The method that takes the request type `request_type` ("StockHistoryEodRequest"), or nullptr.
const Endpoint* find_endpoint_for_request(std::string_view request_type);

}  // namespace quorvane::direct
