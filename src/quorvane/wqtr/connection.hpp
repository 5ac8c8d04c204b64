// The connection to a streaming server: the fixed list of four endpoints tried in order, one
// attempt per endpoint (resolve, TCP connect within 2 s, TLS client session with certificate and
// host name verification), and the connected stream itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/base/error.hpp"
#include "quorvane/wqtr/byte_stream.hpp"

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quorvane::wqtr {

struct ServerEndpoint {
    std::string host;
    uint16_t port = 0;

    // "host:port", the address text of logs and error messages.
    std::string address() const;
    friend bool operator==(const ServerEndpoint&, const ServerEndpoint&) = default;
};

inline constexpr auto kConnectTimeout = std::chrono::milliseconds(2000);
// Read time-out from the connect through the login.
inline constexpr auto kLoginReadTimeout = std::chrono::milliseconds(10000);
// How long one write may wait for a peer that does not read; past it the write fails and the
// stream's write side stays failed (the I/O thread then ends the stream as lost), so stopping a
// stream never hangs on such a peer.
inline constexpr auto kSendTimeout = std::chrono::milliseconds(2000);

// A TLS client session over a TCP socket, both owned. Reads and writes block, each bounded by its
// time-out and by the optional deadline; interrupted system calls are retried. The TLS handshake
// runs on the first write. Dropping the stream shuts the socket down and closes it, without a TLS
// closure alert; the shutdown ends the connection even while a child made by fork() still holds
// a copy of the socket. Memory that OpenSSL could not have (its error's reason says so) throws
// std::bad_alloc, from the handshake and every read and write as from the setup.
class WqtrStream final : public ByteStream {
public:
    struct Io;  // socket and error state shared with the TLS layer's transport

    WqtrStream(int fd, ssl_st* ssl);  // takes ownership of both
    ~WqtrStream() override;
    WqtrStream(const WqtrStream&) = delete;
    WqtrStream& operator=(const WqtrStream&) = delete;

    Result<size_t> read(std::span<uint8_t> buf) override;
    Result<void> write_all(std::span<const uint8_t> data) override;
    // Every successful write has reached the socket already.
    Result<void> flush() override;

    void set_read_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }
    void set_send_timeout(std::chrono::milliseconds timeout) { send_timeout_ = timeout; }
    // A point after which every read and write fails with ETIMEDOUT (an I/O error that
    // `is_read_timeout` recognises); nullopt removes it.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        deadline_ = deadline;
    }
    bool deadline_passed() const;

private:
    enum class Wait { Ready, TimedOut, DeadlinePassed };
    Wait wait_for(short events, std::chrono::steady_clock::time_point until) const;
    Error tls_failure(const char* what) const;

    std::unique_ptr<Io> io_;
    ssl_st* ssl_;
    std::chrono::milliseconds read_timeout_ = kLoginReadTimeout;
    std::chrono::milliseconds send_timeout_ = kSendTimeout;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::optional<Error> write_failure_;
};

struct Connected {
    std::unique_ptr<WqtrStream> stream;
    std::string server;  // address text of the endpoint reached
};

namespace connection {

// Host A port 20000, host A 20001, host B 20000, host B 20001; the hosts come from the
// deployment settings at the call.
std::vector<ServerEndpoint> servers();

// `connect_to_servers(servers())`.
Result<Connected> connect();

// Tries each endpoint once, in order, and returns the first that connects; when all fail, the
// last one's error. A TLS failure shows only at the first write, so it never moves on.
Result<Connected> connect_to_servers(const std::vector<ServerEndpoint>& servers);

// One attempt at one endpoint; the first resolved address only.
Result<std::unique_ptr<WqtrStream>> try_connect(const std::string& host, uint16_t port);

// A new client configuration: TLS 1.2 and 1.3, peer verification against the root bundle, no
// client certificate.
Result<std::shared_ptr<ssl_ctx_st>> tls_client_config();

// Nothing when `host` can name a TLS server (an IP address literal or a DNS name), else why not.
std::optional<std::string> server_name_fault(const std::string& host);

}  // namespace connection
}  // namespace quorvane::wqtr
