/*
 * Builds DirectConfig's two presets: production reads host names from the settings and sets every
 * field, and dev starts from production and changes a few.
 */
#include "quorvane/base/config.hpp"

#include "quorvane/base/settings.hpp"

namespace quorvane {

DirectConfig DirectConfig::production() {
    const std::string host_a = settings::wqtr_host_a();
    const std::string host_b = settings::wqtr_host_b();
    DirectConfig c;
    c.kplx_host = settings::kplx_host();
    // Two hosts with two ports each; dev keeps the first two entries, both on host_a.
    c.wqtr_hosts = {{host_a, 20000}, {host_a, 20001}, {host_b, 20000}, {host_b, 20001}};
    c.reserved_1 = 10000;
    c.reserved_2 = 1000000;
    c.wqtr_ring_size = 131072;
    c.reserved_3 = 100;
    c.reserved_4 = 2000;
    c.kplx_concurrent_requests = 0;
    c.kplx_max_message_size = 4194304;
    c.kplx_keepalive_interval_secs = 30;
    c.kplx_keepalive_timeout_secs = 10;
    c.reserved_5 = 1000;
    c.reserved_6 = 130000;
    c.kplx_port = 443;
    c.kplx_tls = true;
    return c;
}

DirectConfig DirectConfig::dev() {
    DirectConfig c = production();
    c.wqtr_hosts.resize(2);
    c.reserved_1 = 5000;
    c.reserved_2 = 100000;
    c.wqtr_ring_size = 65536;
    c.kplx_concurrent_requests = 1;
    c.reserved_5 = 500;
    return c;
}

std::string DirectConfig::kplx_uri() const {
    return std::string(kplx_tls ? "https" : "http") + "://" + kplx_host + ":" +
           std::to_string(kplx_port);
}

}  // namespace quorvane
