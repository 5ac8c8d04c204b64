/*
 * Builds inputs for the historical client's tests: a DirectClient on a channel with no login,
 * reply chunks that wrap a table payload in a ResponseData, and trade rows computed from an index.
 * client_of opens an insecure channel to the fake server and passes it to client_on, which places
 * the channel in a lease and builds the client from that lease. chunk and zstd_chunk both
 * serialize the table with table_bytes and differ only in whether the payload is compressed and
 * described.
 */
#include "support/historical_fixtures.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "quorvane/base/grpc_lifetime.hpp"
#include "quorvane/decode/decompress.hpp"
#include "support/zstd.hpp"

namespace quorvane::testing {

direct::DirectClient client_on(std::shared_ptr<grpc::Channel> channel, DirectConfig config,
                               uint32_t permits) {
    // The token is built from a reply that holds nothing but a session id, so no login call is
    // made.
    ostrel::AuthResponse reply;
    reply.session_id = "0123abcd-4567-89ef-0123-456789abcdef";
    // acquire is given a deadline 30 seconds ahead; the lease then owns the channel before the
    // client takes the lease.
    runtime::GrpcLease lease =
        runtime::GrpcLease::acquire(std::chrono::steady_clock::now() + std::chrono::seconds(30))
            .value();
    lease.own(std::move(channel));
    return direct::DirectClient(ostrel::SessionToken::from_response(reply).value(),
                                std::move(lease), std::move(config), permits);
}

direct::DirectClient client_of(const FakeHistoricalServer& server, uint32_t permits,
                               size_t max_message_size) {
    DirectConfig config;
    // The configuration is the default one except for the message size limit.
    config.kplx_max_message_size = max_message_size;
    return client_on(grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(),
                                               direct::channel_arguments()),
                     std::move(config), permits);
}

std::string chunk(const std::vector<std::string>& headers, const Rows& rows,
                  int32_t original_size) {
    return response_bytes(table_bytes(headers, rows), std::nullopt, original_size);
}

std::string zstd_chunk(const std::vector<std::string>& headers, const Rows& rows,
                       int32_t original_size) {
    // The table is compressed at zstd level 1, and that same algorithm and level are written in
    // the description the decoder reads.
    return response_bytes(zstd_compress(table_bytes(headers, rows), 1),
                          decode::CompressionDescription{decode::kCompressionZstd, 1},
                          original_size);
}

std::vector<Cell> trade_row(int64_t i) {
    // Example: trade_row(5) gives ms_of_day 5, sequence 6, size 5, price 10005 with type 8, and
    // date 20240102; size wraps to 0 every 100 rows.
    return {i, i + 1, i % 100, decode::Price{static_cast<int32_t>(10000 + i), 8},
            int64_t{20240102}};
}

Rows trade_rows(int64_t first, size_t n) {
    Rows rows;
    // The indices are consecutive from first, so ms_of_day rises by one per row and a reply built
    // from these rows is in order.
    for (size_t k = 0; k < n; ++k) rows.push_back(trade_row(first + static_cast<int64_t>(k)));
    return rows;
}

}  // namespace quorvane::testing
