// A streaming server for tests: TLS on the fixed stream ports of a loopback address of its own,
// a login script run on the server's thread, then the connection handed to the test, which reads
// the client's frames and sends its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/base/unique_fd.hpp"
#include "quorvane/wqtr/framing.hpp"
#include "quorvane/wqtr/message_code.hpp"
#include "support/accept_loop.hpp"
#include "support/fixtures.hpp"
#include "support/test_ca.hpp"

namespace quorvane::testing {

inline constexpr uint16_t kStreamPorts[] = {20000, 20001};

// A loopback address 127.a.b.c no other process uses, with both stream ports reserved: bound and
// not listening, so a connection there is refused until a server listens on the reserved socket.
// The ports are bound with SO_REUSEADDR (connections of earlier runs linger in TIME_WAIT), which
// lets another socket bind them too while neither listens; so test processes running side by
// side also claim the address under a name of their own, which only one socket can hold.
class LoopbackHost {
    // Only the class's own factories can name it: a host they make has no address until reserved.
    struct Reserved {
        explicit Reserved() = default;
    };

public:
    LoopbackHost();
    explicit LoopbackHost(Reserved) {}
    // The stream ports of the given IPv4 address, or nullptr when one is in use.
    static std::unique_ptr<LoopbackHost> at(const std::string& ip);
    // The stream ports of the first address `name` resolves to, IPv4 or IPv6, the one a client
    // that takes the first resolved address connects to; nullptr when a port there is in use.
    static std::unique_ptr<LoopbackHost> first_address_of(const std::string& name);
    ~LoopbackHost();
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    const std::string& ip() const { return ip_; }
    std::string address(uint16_t port) const;

    // The reserved socket of `port`, for a server to listen on; the host no longer owns it.
    int take(uint16_t port);

private:
    struct Address;

    static std::unique_ptr<LoopbackHost> reserved(const Address& address);
    bool reserve(Address address);

    std::string ip_;
    UniqueFd claim_;  // holds the address's name among the test processes
    std::map<uint16_t, int> sockets_;
};

// The server's side of one connection. Only one thread uses it at a time: the server's during
// the login script, the test's afterwards.
class StreamPeer {
public:
    StreamPeer(SslPtr ssl, int fd) : ssl_(std::move(ssl)), fd_(fd) {}
    ~StreamPeer() { close(); }
    StreamPeer(const StreamPeer&) = delete;
    StreamPeer& operator=(const StreamPeer&) = delete;

    // The next frame, or nothing on time-out or end of stream (`ended()` tells which). The
    // default time-out is a bound for a frame that is due, generous for a loaded machine.
    std::optional<wqtr::Frame> read_frame(
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The next frame other than PING.
    std::optional<wqtr::Frame> read_request(
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True once the client's end of stream (or a failure) was read.
    bool ended() const { return ended_; }

    bool send(wqtr::MessageCode code, const std::vector<uint8_t>& payload = {});
    bool send_raw(const std::vector<uint8_t>& bytes);

    // Closes the connection, with a TLS closure alert when `notify`.
    void close(bool notify = false);

    // The server name the client sent (SNI), empty when none.
    std::string server_name() const;

private:
    SslPtr ssl_;
    int fd_;
    std::vector<uint8_t> inbox_;
    bool ended_ = false;
};

// Runs on the server's thread once the TLS handshake is done; returning true hands the connection
// to the test (`take_peer`), false closes it.
using LoginScript = std::function<bool(StreamPeer&)>;

struct ServerOptions {
    // A small receive buffer, so that a client writing to a peer that does not read blocks soon.
    bool small_receive_buffer = false;
};

// Serves one stream port of a loopback host, one connection at a time.
class StreamServer {
public:
    StreamServer(LoopbackHost& host, uint16_t port, const Identity& identity, LoginScript login,
                 ServerOptions options = {});
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // The next connection the login script kept, or nullptr after `timeout`.
    std::unique_ptr<StreamPeer> take_peer(
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Connections accepted so far (handshake or not).
    int connections() const;

private:
    void serve_connection(int fd, int stop_fd);

    SslCtxPtr ctx_;
    LoginScript login_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<StreamPeer>> peers_;
    int connections_ = 0;
    std::unique_ptr<AcceptLoop> loop_;  // last: its thread uses the members above
};

// Login scripts ------------------------------------------------------------------------------

// Reads the CREDENTIALS frame into `*credentials` (when given), then answers with `replies`.
LoginScript answer_login(std::vector<wqtr::Frame> replies, bool keep = true,
                         std::shared_ptr<std::vector<wqtr::Frame>> credentials = nullptr);

// Accepts every login with `permissions`.
LoginScript accept_login(std::string permissions = "stream-perms");

// A streaming service of the test: the test CA trusted through SSL_CERT_FILE and the deployment
// settings pointing hosts A and B at two loopback hosts of their own, all undone at scope end.
class StreamSite {
public:
    StreamSite();

    LoopbackHost& host_a() { return host_a_; }
    LoopbackHost& host_b() { return host_b_; }
    const LoopbackHost& host_a() const { return host_a_; }
    const LoopbackHost& host_b() const { return host_b_; }

    // A certificate for `host`, issued by the trusted CA.
    Identity identity_for(const LoopbackHost& host) const { return ca_.issue("IP:" + host.ip()); }
    const TestCa& ca() const { return ca_; }

    // Serves `port` of `host` with a certificate for it.
    std::unique_ptr<StreamServer> serve(LoopbackHost& host, uint16_t port, LoginScript login,
                                        ServerOptions options = {}) const;

private:
    TestCa ca_;
    TempDir dir_;
    ScopedEnv roots_;
    LoopbackHost host_a_;
    LoopbackHost host_b_;
    ScopedEnv env_a_;
    ScopedEnv env_b_;
};

}  // namespace quorvane::testing
