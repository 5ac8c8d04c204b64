/*
 * Serves TLS streams for tests. LoopbackHost reserves a random 127.x.y.z address: it claims a name
 * in the abstract Unix socket namespace and binds, without listening, a socket on each of
 * kStreamPorts. StreamServer takes one of those sockets and listens on it, and its AcceptLoop
 * hands each connection to serve_connection. serve_connection sets socket time-outs, completes the
 * TLS handshake, runs the login script and queues the kept StreamPeer for take_peer. StreamPeer
 * cuts frames of a length byte, a code byte and the payload from a buffered inbox. StreamSite
 * builds the CA, trust file, two hosts and environment variables in member declaration order.
 */
#include "support/wqtr_test_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include <openssl/ssl.h>

#include "support/wqtr_tick_encoder.hpp"

namespace quorvane::testing {

using wqtr::Frame;
using wqtr::MessageCode;

namespace {

// Keeps a write to a closed connection from raising SIGPIPE in the test process: the signal is
// blocked on this thread for the scope and a pending one is taken before unblocking. (The client
// under test must never raise it, so the process does not ignore it.)
class NoSigpipe {
public:
    // Blocks SIGPIPE for the calling thread only; saved_ keeps the previous mask so it can be
    // restored.
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~NoSigpipe() {
        // A zero-wait sigtimedwait takes each pending SIGPIPE, so restoring the mask cannot
        // deliver one; the loop stops once none is pending.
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

}  // namespace

// Loopback hosts -----------------------------------------------------------------------------

struct LoopbackHost::Address {
    // Big enough for IPv4 or IPv6. `length` is the size of the actual family's struct, as bind and
    // getnameinfo need.
    sockaddr_storage storage{};
    socklen_t length = 0;

    // Takes the address in host byte order; 0x7F010203, for example, becomes 127.1.2.3.
    static Address ipv4(uint32_t ip) {
        Address a;
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(ip);
        a.length = sizeof(sockaddr_in);
        return a;
    }
    void set_port(uint16_t port) {
        // Any family other than IPv6 is written as IPv4.
        if (storage.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
        else reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    }
    std::string text() const {
        char out[INET6_ADDRSTRLEN];
        // The numeric host only, without a port; "?" when it cannot be formatted.
        return ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, out, sizeof out,
                             nullptr, 0, NI_NUMERICHOST) == 0
                   ? out
                   : "?";
    }
};

namespace {

// The address's name in the abstract socket namespace, held by the returned socket until it is
// closed (also when the process dies); an invalid descriptor when another socket holds it.
quorvane::UniqueFd claim(const std::string& ip) {
    quorvane::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // sun_path[0] stays zero from initialisation, which makes the name abstract. The length covers
    // that NUL and the text, with no terminator, and the text is cut to fit.
    const std::string text = "quorvane-test-host " + ip;  // after a leading NUL: abstract
    std::memcpy(name.sun_path + 1, text.data(), std::min(text.size(), sizeof name.sun_path - 1));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                               std::min(text.size(), sizeof name.sun_path - 1));
    // bind fails while any other socket, in any process, holds the same name; the UniqueFd then
    // closes the socket.
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&name), length) != 0)
        return quorvane::UniqueFd();
    return fd;
}

}  // namespace

LoopbackHost::LoopbackHost() {
    std::random_device seed;
    std::mt19937 rng(seed());
    // Up to 100 random addresses. The second and last octets are 1 to 254 and the third 0 to 255;
    // rng values 0, 5 and 9 give 127.1.5.10.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint32_t ip =
            (127u << 24) | ((rng() % 254 + 1) << 16) | ((rng() % 256) << 8) | (rng() % 254 + 1);
        // reserve fails when the name is already claimed or a port does not bind, and the loop
        // then tries another address.
        if (reserve(Address::ipv4(ip))) return;
    }
    throw std::runtime_error("no free loopback address");
}

std::unique_ptr<LoopbackHost> LoopbackHost::at(const std::string& ip) {
    in_addr a{};
    // Accepts only IPv4 text. ntohl returns the address to host order, because ipv4() converts it
    // back.
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return nullptr;
    return reserved(Address::ipv4(ntohl(a.s_addr)));
}

std::unique_ptr<LoopbackHost> LoopbackHost::first_address_of(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the first result is used; it is copied in full into sockaddr_storage, which holds any
    // family.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return nullptr;
    Address first;
    std::memcpy(&first.storage, found->ai_addr, found->ai_addrlen);
    first.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return reserved(first);
}

LoopbackHost::~LoopbackHost() {
    // Ports handed out by take() hold -1 and are skipped; claim_ closes itself.
    for (auto& [port, fd] : sockets_)
        if (fd >= 0) ::close(fd);
}

std::string LoopbackHost::address(uint16_t port) const {
    // IPv6 text is bracketed, so ::1 with port 20000 becomes "[::1]:20000".
    return (ip_.find(':') == std::string::npos ? ip_ : "[" + ip_ + "]") + ":" +
           std::to_string(port);
}

// at() throws std::out_of_range for a port not in kStreamPorts; a second take of the same port
// returns -1.
int LoopbackHost::take(uint16_t port) { return std::exchange(sockets_.at(port), -1); }

std::unique_ptr<LoopbackHost> LoopbackHost::reserved(const Address& address) {
    // The private tag is reachable here, so make_unique can call the tagged constructor.
    auto host = std::make_unique<LoopbackHost>(Reserved());
    if (!host->reserve(address)) return nullptr;
    return host;
}

bool LoopbackHost::reserve(Address address) {
    const std::string ip = address.text();
    // Claims the name before binding ports, so an address another process holds fails before any
    // bind. The host is changed only when every step succeeds.
    quorvane::UniqueFd claimed = claim(ip);
    if (claimed.get() < 0) return false;
    std::map<uint16_t, int> fds;
    for (const uint16_t port : kStreamPorts) {
        const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Connections of an earlier run linger in TIME_WAIT on the fixed ports.
        const int one = 1;
        // SO_REUSEADDR must be set before bind for it to apply.
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        address.set_port(port);
        if (fd < 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address.storage), address.length) != 0) {
            if (fd >= 0) ::close(fd);
            // Closes the ports bound earlier in this attempt; the claim is released when `claimed`
            // goes out of scope.
            for (auto& [p, f] : fds) ::close(f);
            return false;
        }
        fds[port] = fd;
    }
    sockets_ = std::move(fds);
    claim_ = std::move(claimed);
    ip_ = ip;
    return true;
}

// One connection ------------------------------------------------------------------------------

std::optional<Frame> StreamPeer::read_frame(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A frame is complete once two header bytes plus the payload length from the first byte
        // are buffered. For example, inbox 03 c 'a' 'b' 'c' 'd' yields payload "abc" and leaves
        // 'd'. A payload is at most 255 bytes.
        if (inbox_.size() >= 2 && inbox_.size() >= 2u + inbox_[0]) {
            const size_t length = inbox_[0];
            const auto code = wqtr::message_code_from_byte(inbox_[1]);
            const auto end = inbox_.begin() + 2 + static_cast<std::ptrdiff_t>(length);
            Frame frame{code.value_or(MessageCode::Ping), {inbox_.begin() + 2, end}};
            // The bytes are erased before an unknown code throws, so the bad frame does not stay
            // in the inbox.
            inbox_.erase(inbox_.begin(), end);
            if (!code) throw std::runtime_error("client sent an unknown message code");
            return frame;
        }
        // A frame already buffered is returned even after the end of stream. The deadline is
        // checked only between reads.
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

std::optional<Frame> StreamPeer::read_request(std::chrono::milliseconds timeout) {
    for (;;) {
        // Each read gets the full timeout again, so a stream of PINGs can extend the total wait.
        std::optional<Frame> frame = read_frame(timeout);
        if (!frame || frame->code != MessageCode::Ping) return frame;
    }
}

bool StreamPeer::send(MessageCode code, const std::vector<uint8_t>& payload) {
    return send_raw(frame_bytes(code, payload));
}

bool StreamPeer::send_raw(const std::vector<uint8_t>& bytes) {
    NoSigpipe guard;
    // An empty buffer counts as sent without a call into TLS.
    return bytes.empty() || SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
}

void StreamPeer::close(bool notify) {
    // Repeat calls do nothing once fd_ is -1. ssl_ is kept until destruction.
    if (fd_ < 0) return;
    NoSigpipe guard;
    if (notify) SSL_shutdown(ssl_.get());
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

std::string StreamPeer::server_name() const {
    const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

// The server ----------------------------------------------------------------------------------

StreamServer::StreamServer(LoopbackHost& host, uint16_t port, const Identity& identity,
                           LoginScript login, ServerOptions options)
    : ctx_(server_context(identity)), login_(std::move(login)) {
    // From here the server owns the reserved socket: it closes it on failure and hands it to the
    // AcceptLoop otherwise.
    const int listen_fd = host.take(port);
    if (options.small_receive_buffer) {
        const int size = 4096;
        ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (::listen(listen_fd, 8) != 0) {
        ::close(listen_fd);
        throw std::runtime_error("listen on a stream port");
    }
    // Created last, once the context, script and queue exist, since its callback uses them through
    // `this`.
    loop_ = std::make_unique<AcceptLoop>(
        listen_fd, [this](int fd, int stop_fd) { serve_connection(fd, stop_fd); });
}

// Members are destroyed in reverse order, so loop_ goes before the members its thread uses.
StreamServer::~StreamServer() = default;

std::unique_ptr<StreamPeer> StreamServer::take_peer(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Peers come out in the order their login scripts kept them.
    if (!cv_.wait_for(lock, timeout, [this] { return !peers_.empty(); })) return nullptr;
    std::unique_ptr<StreamPeer> peer = std::move(peers_.front());
    peers_.pop_front();
    return peer;
}

// Counted on entry to serve_connection, before the handshake, so failed handshakes count as well.
int StreamServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

namespace {

// The TLS handshake of an accepted connection, within 30 s and while the server is not stopping.
bool handshake(SSL* ssl, int stop_fd) {
    // SSL_accept is retried while it only wants input, and each attempt blocks for at most the 20
    // ms receive time-out. Between attempts, stop_fd is polled without waiting, and any event on
    // it aborts the handshake.
    NoSigpipe guard;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const int r = SSL_accept(ssl);
        if (r == 1) return true;
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ ||
            std::chrono::steady_clock::now() >= until)
            return false;
        pollfd stop{stop_fd, POLLIN, 0};
        if (::poll(&stop, 1, 0) > 0) return false;
    }
}

}  // namespace

void StreamServer::serve_connection(int fd, int stop_fd) {
    {
        std::lock_guard lock(mutex_);
        ++connections_;
    }
    // Short read time-outs let frame reads give up on their own deadline; the send time-out is
    // a backstop against a client that stops reading.
    const timeval read_limit{0, 20'000};
    const timeval send_limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    SslPtr ssl(SSL_new(ctx_.get()));
    // On failure only the descriptor needs closing; SslPtr frees the SSL object.
    if (!ssl || !SSL_set_fd(ssl.get(), fd) || !handshake(ssl.get(), stop_fd)) {
        ::close(fd);
        return;
    }
    // The peer owns the descriptor from here, so when the script returns false, destroying the
    // peer closes the connection.
    auto peer = std::make_unique<StreamPeer>(std::move(ssl), fd);
    // The script runs on the server's thread, outside the mutex.
    if (!login_(*peer)) return;
    std::lock_guard lock(mutex_);
    peers_.push_back(std::move(peer));
    cv_.notify_all();
}

// Login scripts and the site ------------------------------------------------------------------

LoginScript answer_login(std::vector<Frame> replies, bool keep,
                         std::shared_ptr<std::vector<Frame>> credentials) {
    // The first frame is recorded whatever its code, with the default 30 s read. Reply send
    // results are ignored. `credentials` is shared so the test can read what this thread recorded.
    return [replies = std::move(replies), keep, credentials](StreamPeer& peer) {
        std::optional<Frame> first = peer.read_frame();
        if (!first) return false;
        if (credentials) credentials->push_back(*first);
        for (const Frame& reply : replies) peer.send(reply.code, reply.payload);
        return keep;
    };
}

LoginScript accept_login(std::string permissions) {
    // The permissions text becomes the bytes of a single Metadata reply, and the connection is
    // kept.
    return answer_login({Frame{MessageCode::Metadata, {permissions.begin(), permissions.end()}}});
}

// Members initialise in declaration order, so ca_ and dir_ exist before roots_ writes the CA's PEM
// to roots.pem and sets SSL_CERT_FILE. host_a_ and host_b_ pick random free addresses before
// env_a_ and env_b_ publish them.
StreamSite::StreamSite()
    : roots_("SSL_CERT_FILE", dir_.write("roots.pem", ca_.pem())),
      env_a_("QUORVANE_WQTR_HOST_A", host_a_.ip()),
      env_b_("QUORVANE_WQTR_HOST_B", host_b_.ip()) {}

std::unique_ptr<StreamServer> StreamSite::serve(LoopbackHost& host, uint16_t port,
                                                LoginScript login, ServerOptions options) const {
    // Each call issues a fresh certificate whose SAN is the host's IP.
    return std::make_unique<StreamServer>(host, port, identity_for(host), std::move(login),
                                          options);
}

}  // namespace quorvane::testing
