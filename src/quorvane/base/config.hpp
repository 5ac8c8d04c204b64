// DirectConfig: the connection settings of the historical client, with the `production` and `dev`
// presets. Configuration is code: the presets are the only way to get one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

struct HostPort {
    std::string host;
    uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

struct DirectConfig {
    std::optional<uint64_t> reserved_0;
    std::string kplx_host;             // historical gRPC server
    std::vector<HostPort> wqtr_hosts;  // streaming servers; only their number is shown
    uint64_t reserved_1 = 0;
    uint64_t reserved_2 = 0;
    size_t wqtr_ring_size = 0;  // capacity asked of the stream's event ring
    uint64_t reserved_3 = 0;
    uint64_t reserved_4 = 0;
    size_t kplx_concurrent_requests = 0;  // 0: derived from the login reply
    size_t kplx_max_message_size = 0;     // largest reply message accepted, bytes
    uint64_t kplx_keepalive_interval_secs = 0;
    uint64_t kplx_keepalive_timeout_secs = 0;
    uint64_t reserved_5 = 0;
    uint64_t reserved_6 = 0;
    uint16_t kplx_port = 0;
    bool kplx_tls = true;

    // The presets take their host names from the deployment settings current at the call.
    static DirectConfig production();
    static DirectConfig dev();

    // "https://host:port" ("http" when kplx_tls is off); the port is always written.
    std::string kplx_uri() const;

    bool operator==(const DirectConfig&) const = default;
};

}  // namespace quorvane
