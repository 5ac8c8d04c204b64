// A streaming server for tests: TLS on the fixed stream ports of a loopback address of its own,
// a login script run on the server's thread, then the connection handed to the test, which reads
// the client's frames and sends its own.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "https_test_server.hpp"
#include "quorvane/wqtr/framing.hpp"
#include "quorvane/wqtr/message_code.hpp"

namespace wqtr_test {

using namespace std::chrono_literals;
using quorvane::wqtr::Frame;
using quorvane::wqtr::MessageCode;

inline constexpr uint16_t kStreamPorts[] = {20000, 20001};

// A loopback address 127.a.b.c no other process uses, with both stream ports reserved: bound and
// not listening, so a connection there is refused until a server listens on the reserved socket.
class LoopbackHost {
public:
    LoopbackHost() {
        std::random_device seed;
        std::mt19937 rng(seed());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const uint32_t ip = (127u << 24) | ((rng() % 254 + 1) << 16) | ((rng() % 256) << 8) | (rng() % 254 + 1);
            if (reserve(ipv4(ip))) return;
        }
        throw std::runtime_error("no free loopback address");
    }
    // The stream ports of the given IPv4 address, or nullptr when one is in use.
    static std::unique_ptr<LoopbackHost> at(const std::string& ip) {
        in_addr a{};
        if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return nullptr;
        return reserved(ipv4(ntohl(a.s_addr)));
    }
    // The stream ports of the first address `name` resolves to, IPv4 or IPv6, the one a client
    // that takes the first resolved address connects to; nullptr when a port there is in use.
    static std::unique_ptr<LoopbackHost> first_address_of(const std::string& name) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return nullptr;
        Address first;
        std::memcpy(&first.storage, found->ai_addr, found->ai_addrlen);
        first.length = found->ai_addrlen;
        ::freeaddrinfo(found);
        return reserved(first);
    }
    ~LoopbackHost() {
        for (auto& [port, fd] : sockets_)
            if (fd >= 0) ::close(fd);
    }
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    const std::string& ip() const { return ip_; }
    std::string address(uint16_t port) const {
        return (ip_.find(':') == std::string::npos ? ip_ : "[" + ip_ + "]") + ":" + std::to_string(port);
    }

    // The reserved socket of `port`, for a server to listen on; the host no longer owns it.
    int take(uint16_t port) { return std::exchange(sockets_.at(port), -1); }

private:
    struct Reserved {};
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
    };
    explicit LoopbackHost(Reserved) {}

    static Address ipv4(uint32_t ip) {
        Address a;
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(ip);
        a.length = sizeof(sockaddr_in);
        return a;
    }
    static std::unique_ptr<LoopbackHost> reserved(Address address) {
        std::unique_ptr<LoopbackHost> host(new LoopbackHost(Reserved{}));
        if (!host->reserve(address)) return nullptr;
        return host;
    }
    static void set_port(Address& a, uint16_t port) {
        if (a.storage.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
        else
            reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    }

    bool reserve(Address address) {
        std::map<uint16_t, int> fds;
        for (const uint16_t port : kStreamPorts) {
            const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Connections of an earlier run linger in TIME_WAIT on the fixed ports.
            const int one = 1;
            if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            set_port(address, port);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address.storage), address.length) != 0) {
                if (fd >= 0) ::close(fd);
                for (auto& [p, f] : fds) ::close(f);
                return false;
            }
            fds[port] = fd;
        }
        sockets_ = std::move(fds);
        char text[INET6_ADDRSTRLEN];
        ip_ = ::getnameinfo(reinterpret_cast<sockaddr*>(&address.storage), address.length, text, sizeof text,
                            nullptr, 0, NI_NUMERICHOST) == 0
                  ? text
                  : "?";
        return true;
    }

    std::string ip_;
    std::map<uint16_t, int> sockets_;
};

// Keeps a write to a closed connection from raising SIGPIPE in the test process: the signal is
// blocked on this thread for the scope and a pending one is taken before unblocking. (The client
// under test must never raise it, so the process does not ignore it.)
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~NoSigpipe() {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_, nullptr, &no_wait) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
};

// The server's side of one connection. Only one thread uses it at a time: the server's during
// the login script, the test's afterwards.
class StreamPeer {
public:
    StreamPeer(quorvane::testing::tls_detail::Ssl ssl, int fd) : ssl_(std::move(ssl)), fd_(fd) {}
    ~StreamPeer() { close(); }
    StreamPeer(const StreamPeer&) = delete;
    StreamPeer& operator=(const StreamPeer&) = delete;

    // The next frame, or nothing on time-out or end of stream (`ended()` tells which).
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (inbox_.size() >= 2 && inbox_.size() >= 2u + inbox_[0]) {
                const size_t length = inbox_[0];
                const auto code = quorvane::wqtr::message_code_from_byte(inbox_[1]);
                Frame frame{code.value_or(MessageCode::Ping), {inbox_.begin() + 2, inbox_.begin() + 2 + length}};
                inbox_.erase(inbox_.begin(), inbox_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
                if (!code) throw std::runtime_error("client sent an unknown message code");
                return frame;
            }
            if (ended_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
            uint8_t buf[4096];
            NoSigpipe guard;
            const int n = SSL_read(ssl_.get(), buf, sizeof buf);
            if (n > 0) {
                inbox_.insert(inbox_.end(), buf, buf + n);
            } else if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ) {
                ended_ = true;
            }
        }
    }
    // The next frame other than PING.
    std::optional<Frame> read_request(std::chrono::milliseconds timeout = 5s) {
        for (;;) {
            std::optional<Frame> frame = read_frame(timeout);
            if (!frame || frame->code != MessageCode::Ping) return frame;
        }
    }
    // True once the client's end of stream (or a failure) was read.
    bool ended() const { return ended_; }

    bool send(MessageCode code, const std::vector<uint8_t>& payload = {}) {
        std::vector<uint8_t> bytes{static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(code)};
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return send_raw(bytes);
    }
    bool send_raw(const std::vector<uint8_t>& bytes) {
        NoSigpipe guard;
        return bytes.empty() || SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
    }

    // Closes the connection, with a TLS closure alert when `notify`.
    void close(bool notify = false) {
        if (fd_ < 0) return;
        NoSigpipe guard;
        if (notify) SSL_shutdown(ssl_.get());
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }

    // The server name the client sent (SNI), empty when none.
    std::string server_name() const {
        const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
        return name ? name : "";
    }

private:
    quorvane::testing::tls_detail::Ssl ssl_;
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
    StreamServer(LoopbackHost& host, uint16_t port, const quorvane::testing::Identity& identity,
                 LoginScript login, ServerOptions options = {})
        : ctx_(quorvane::testing::server_context(identity)), login_(std::move(login)), listen_fd_(host.take(port)) {
        if (options.small_receive_buffer) {
            const int size = 4096;
            ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (::listen(listen_fd_, 8) != 0) throw std::runtime_error("listen on a stream port");
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamServer() {
        const uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
        ::close(listen_fd_);
        ::close(stop_fd_);
    }
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // The next connection the login script kept, or nullptr after `timeout`.
    std::unique_ptr<StreamPeer> take_peer(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return !peers_.empty(); })) return nullptr;
        std::unique_ptr<StreamPeer> peer = std::move(peers_.front());
        peers_.pop_front();
        return peer;
    }
    // Connections accepted so far (handshake or not).
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            // Short read time-outs let frame reads give up on their own deadline; the send
            // time-out is a backstop against a client that stops reading.
            const timeval read_limit{0, 20'000};
            const timeval send_limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
            quorvane::testing::tls_detail::Ssl ssl(SSL_new(ctx_.get()));
            if (!ssl || !SSL_set_fd(ssl.get(), fd) || !handshake(ssl.get())) {
                ::close(fd);
                continue;
            }
            auto peer = std::make_unique<StreamPeer>(std::move(ssl), fd);
            if (!login_(*peer)) continue;
            std::lock_guard lock(mutex_);
            peers_.push_back(std::move(peer));
            cv_.notify_all();
        }
    }

    bool handshake(SSL* ssl) {
        NoSigpipe guard;
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const int r = SSL_accept(ssl);
            if (r == 1) return true;
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || std::chrono::steady_clock::now() >= until)
                return false;
            pollfd stop{stop_fd_, POLLIN, 0};
            if (::poll(&stop, 1, 0) > 0) return false;
        }
    }

    quorvane::testing::tls_detail::SslCtx ctx_;
    LoginScript login_;
    int listen_fd_;
    int stop_fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<StreamPeer>> peers_;
    int connections_ = 0;
    std::thread thread_;
};

// Login scripts ------------------------------------------------------------------------------

// Reads the CREDENTIALS frame into `*credentials` (when given), then answers with `replies`.
inline LoginScript answer_login(std::vector<Frame> replies, bool keep = true,
                                std::shared_ptr<std::vector<Frame>> credentials = nullptr) {
    return [replies = std::move(replies), keep, credentials](StreamPeer& peer) {
        std::optional<Frame> first = peer.read_frame();
        if (!first) return false;
        if (credentials) credentials->push_back(*first);
        for (const Frame& reply : replies) peer.send(reply.code, reply.payload);
        return keep;
    };
}

// Accepts every login with `permissions`.
inline LoginScript accept_login(std::string permissions = "stream-perms") {
    return answer_login({Frame{MessageCode::Metadata, {permissions.begin(), permissions.end()}}});
}

// A streaming service of the test: the test CA trusted through SSL_CERT_FILE and the deployment
// settings pointing hosts A and B at two loopback hosts of their own, all undone at scope end.
class StreamSite {
public:
    StreamSite()
        : roots_("SSL_CERT_FILE", dir_.write("roots.pem", ca_.pem())),
          env_a_("QUORVANE_WQTR_HOST_A", host_a_.ip()),
          env_b_("QUORVANE_WQTR_HOST_B", host_b_.ip()) {}

    LoopbackHost& host_a() { return host_a_; }
    LoopbackHost& host_b() { return host_b_; }
    const LoopbackHost& host_a() const { return host_a_; }
    const LoopbackHost& host_b() const { return host_b_; }

    // A certificate for `host`, issued by the trusted CA.
    quorvane::testing::Identity identity_for(const LoopbackHost& host) const { return ca_.issue("IP:" + host.ip()); }
    const quorvane::testing::TestCa& ca() const { return ca_; }

    // Serves `port` of `host` with a certificate for it.
    std::unique_ptr<StreamServer> serve(LoopbackHost& host, uint16_t port, LoginScript login,
                                        ServerOptions options = {}) const {
        return std::make_unique<StreamServer>(host, port, identity_for(host), std::move(login), options);
    }

private:
    quorvane::testing::TestCa ca_;
    quorvane::testing::TempDir dir_;
    quorvane::testing::ScopedEnv roots_;
    LoopbackHost host_a_;
    LoopbackHost host_b_;
    quorvane::testing::ScopedEnv env_a_;
    quorvane::testing::ScopedEnv env_b_;
};

// Names of the process's threads, from /proc.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

}  // namespace wqtr_test
