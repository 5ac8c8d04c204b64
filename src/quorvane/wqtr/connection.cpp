#include "quorvane/wqtr/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "quorvane/base/log.hpp"
#include "quorvane/base/openssl_errors.hpp"
#include "quorvane/base/settings.hpp"
#include "quorvane/base/tls_roots.hpp"
#include "quorvane/base/unique_fd.hpp"

namespace quorvane::wqtr {

using Clock = std::chrono::steady_clock;

// The socket under the TLS session. The TLS layer reads and writes it through the transport
// below, which records the error number of a failed call for the stream to report.
struct WqtrStream::Io {
    UniqueFd fd;
    int last_errno = 0;
};

namespace {

constexpr auto kLog = log::Target::Wqtr;
constexpr uint16_t kPorts[] = {20000, 20001};

// The text of the earliest error OpenSSL queued, the queue emptied. Memory OpenSSL could not
// have is std::bad_alloc, as everywhere else.
std::string openssl_error_text() {
    const tls::QueuedErrors queued = tls::take_queued_errors();
    if (queued.allocation_failure) throw std::bad_alloc();
    return queued.earliest != 0 ? tls::error_text(queued.earliest) : "unknown TLS error";
}

// A non-blocking socket transport for OpenSSL: send with MSG_NOSIGNAL (a peer that has gone
// yields EPIPE, never SIGPIPE), interrupted calls retried, would-block reported as "retry".
int transport_write(BIO* bio, const char* data, size_t len, size_t* written) {
    auto* io = static_cast<WqtrStream::Io*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(io->fd.get(), data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return 1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        } else {
            io->last_errno = errno;
        }
        return 0;
    }
}

int transport_read(BIO* bio, char* data, size_t len, size_t* read) {
    auto* io = static_cast<WqtrStream::Io*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(io->fd.get(), data, len, 0);
        if (n > 0) {
            *read = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0) return 0;  // end of stream
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        } else {
            io->last_errno = errno;
        }
        return 0;
    }
}

long transport_ctrl(BIO*, int cmd, long, void*) {
    // Writes go straight to the socket, so there is never anything to flush.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// The transport's method, made on first use; one that could not be made (it fails only for
// lack of memory) is tried again by the next stream. Throws std::bad_alloc.
const BIO_METHOD* transport_method() {
    static std::mutex making;
    static std::atomic<BIO_METHOD*> made{nullptr};
    if (BIO_METHOD* m = made.load(std::memory_order_acquire)) return m;
    std::lock_guard lock(making);
    if (BIO_METHOD* m = made.load(std::memory_order_relaxed)) return m;
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvane socket");
    if (m == nullptr) throw std::bad_alloc();
    BIO_meth_set_write_ex(m, transport_write);
    BIO_meth_set_read_ex(m, transport_read);
    BIO_meth_set_ctrl(m, transport_ctrl);
    made.store(m, std::memory_order_release);
    return m;
}

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Milliseconds left until `until`, rounded up and kept within poll's range.
int poll_millis(Clock::time_point until, Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

Result<void> connect_within(int fd, const sockaddr* addr, socklen_t len,
                            std::chrono::milliseconds limit) {
    if (::connect(fd, addr, len) == 0) return {};
    if (errno != EINPROGRESS && errno != EINTR) return Error::io_errno(errno);
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= until) return Error::io_errno(ETIMEDOUT);
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, poll_millis(until, now));
        if (ready < 0 && errno != EINTR) return Error::io_errno(errno);
        if (ready > 0) break;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return Error::io_errno(errno);
    if (err != 0) return Error::io_errno(err);
    return {};
}

bool is_ip_literal(const std::string& host) {
    in6_addr buf;
    return inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// Asks the session to check the certificate against `host` and, for a DNS name, to send it as
// the server name indication (an IP address is never sent there).
Result<void> bind_server_name(SSL* ssl, const std::string& host) {
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
            return Error::tls(openssl_error_text());
        return {};
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
        return Error::tls(openssl_error_text());
    return {};
}

}  // namespace

std::string ServerEndpoint::address() const { return fmt::format("{}:{}", host, port); }

// ---- the stream
// ----------------------------------------------------------------------------------

WqtrStream::WqtrStream(int fd, ssl_st* ssl) try
    : io_(std::make_unique<Io>(Io{UniqueFd(fd), 0})), ssl_(ssl) {
    // The transport has no create step: making it fails only for lack of memory, not always with
    // a reason queued.
    BIO* bio = BIO_new(transport_method());
    if (bio == nullptr) throw std::bad_alloc();
    BIO_set_data(bio, io_.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
} catch (...) {
    SSL_free(ssl);  // a constructor that throws has no destructor to do it; the socket is closed
}

WqtrStream::~WqtrStream() {
    SSL_free(ssl_);
    ::shutdown(io_->fd.get(), SHUT_RDWR);
}

bool WqtrStream::deadline_passed() const { return deadline_ && Clock::now() >= *deadline_; }

WqtrStream::Wait WqtrStream::wait_for(short events, Clock::time_point until) const {
    for (;;) {
        Clock::time_point limit = until;
        bool by_deadline = false;
        if (deadline_ && *deadline_ <= limit) {
            limit = *deadline_;
            by_deadline = true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= limit) return by_deadline ? Wait::DeadlinePassed : Wait::TimedOut;
        pollfd p{io_->fd.get(), events, 0};
        const int ready = ::poll(&p, 1, poll_millis(limit, now));
        if (ready > 0) return Wait::Ready;  // errors and hang-ups show in the next TLS call
        if (ready < 0 && errno != EINTR) return Wait::TimedOut;
    }
}

Error WqtrStream::tls_failure(const char* what) const {
    std::string text = fmt::format("{}: {}", what, openssl_error_text());
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    return Error::io(std::move(text));
}

Result<size_t> WqtrStream::read(std::span<uint8_t> buf) {
    if (buf.empty()) return size_t{0};
    const Clock::time_point until = Clock::now() + read_timeout_;
    for (;;) {
        ERR_clear_error();
        io_->last_errno = 0;
        size_t got = 0;
        const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
        if (r == 1) return got;
        short events = POLLIN;
        switch (SSL_get_error(ssl_, r)) {
            case SSL_ERROR_ZERO_RETURN: return size_t{0};
            case SSL_ERROR_WANT_READ: break;
            case SSL_ERROR_WANT_WRITE: events = POLLOUT; break;
            case SSL_ERROR_SYSCALL:
                if (io_->last_errno != 0) return Error::io_errno(io_->last_errno);
                return size_t{0};
            default:
                return tls_failure(SSL_is_init_finished(ssl_) ? "TLS read failed"
                                                              : "TLS handshake failed");
        }
        switch (wait_for(events, until)) {
            case Wait::Ready: break;
            case Wait::TimedOut: return Error::io_errno(EAGAIN);
            case Wait::DeadlinePassed: return Error::io_errno(ETIMEDOUT);
        }
    }
}

Result<void> WqtrStream::write_all(std::span<const uint8_t> data) {
    if (write_failure_) return *write_failure_;
    const Clock::time_point until = Clock::now() + send_timeout_;
    size_t done = 0;
    while (done < data.size()) {
        ERR_clear_error();
        io_->last_errno = 0;
        size_t n = 0;
        const int r = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
        if (r == 1) {
            done += n;
            continue;
        }
        Wait wait = Wait::Ready;
        switch (SSL_get_error(ssl_, r)) {
            case SSL_ERROR_WANT_WRITE: wait = wait_for(POLLOUT, until); break;
            // The handshake waits for the server's answer.
            case SSL_ERROR_WANT_READ: wait = wait_for(POLLIN, Clock::now() + read_timeout_); break;
            case SSL_ERROR_SYSCALL:
                if (io_->last_errno != 0) {
                    write_failure_ = Error::io_errno(io_->last_errno);
                } else {
                    write_failure_ =
                        SSL_is_init_finished(ssl_)
                            ? Error::io_errno(EPIPE)
                            : Error::io("TLS handshake failed: connection closed by peer");
                }
                return *write_failure_;
            default:
                write_failure_ = tls_failure(SSL_is_init_finished(ssl_) ? "TLS write failed"
                                                                        : "TLS handshake failed");
                return *write_failure_;
        }
        // A record cut short cannot be abandoned and the next write would corrupt the stream, so
        // a time-out leaves the write side failed for good.
        if (wait == Wait::TimedOut) write_failure_ = Error::io_errno(ETIMEDOUT);
        if (wait == Wait::DeadlinePassed) write_failure_ = Error::io_errno(ETIMEDOUT);
        if (write_failure_) return *write_failure_;
    }
    return {};
}

Result<void> WqtrStream::flush() {
    if (write_failure_) return *write_failure_;
    return {};
}

// ---- connecting
// ----------------------------------------------------------------------------------

namespace connection {

std::vector<ServerEndpoint> servers() {
    std::vector<ServerEndpoint> out;
    for (const std::string& host : {settings::wqtr_host_a(), settings::wqtr_host_b()})
        for (const uint16_t port : kPorts) out.push_back({host, port});
    return out;
}

Result<Connected> connect() { return connect_to_servers(servers()); }

Result<Connected> connect_to_servers(const std::vector<ServerEndpoint>& servers) {
    if (servers.empty()) return Error::wqtr_connection("no servers configured");
    std::optional<Error> last;
    // A lack of descriptors on this side is what the caller must hear of, not the last server's
    // answer: the servers after it may have been tried with a descriptor freed meanwhile.
    std::optional<Error> short_of_descriptors;
    for (const ServerEndpoint& endpoint : servers) {
        std::string server = endpoint.address();
        log::debug(kLog, "attempting WQTR connection", log::kv("server", server));
        Result<std::unique_ptr<WqtrStream>> stream = try_connect(endpoint.host, endpoint.port);
        if (stream) {
            log::info(kLog, "WQTR connected", log::kv("server", server));
            return Connected{std::move(stream).value(), std::move(server)};
        }
        log::warn(kLog, "WQTR connection failed", log::kv("server", server),
                  log::kv("error", stream.error().to_string()));
        last = std::move(stream).error();
        if (!short_of_descriptors && (last->os_error() == EMFILE || last->os_error() == ENFILE))
            short_of_descriptors = last;
    }
    return std::move(short_of_descriptors ? *short_of_descriptors : *last);
}

Result<std::unique_ptr<WqtrStream>> try_connect(const std::string& host, uint16_t port) {
    const std::string address = ServerEndpoint{host, port}.address();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        const std::string reason =
            rc == EAI_SYSTEM ? Error::io_errno(errno).message() : gai_strerror(rc);
        return Error::wqtr_connection(
            fmt::format("DNS resolution failed for '{}': {}", address, reason));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    if (found == nullptr)
        return Error::wqtr_connection(
            fmt::format("DNS resolution returned no addresses for '{}'", address));

    UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         found->ai_protocol));
    if (fd.get() < 0) {
        const int err = errno;
        return Error::io(socket_refused_text(err)).with_os_error(err);
    }
    if (Result<void> r =
            connect_within(fd.get(), found->ai_addr, found->ai_addrlen, kConnectTimeout);
        !r)
        return std::move(r).error();
    const int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return Error::io_errno(errno);

    if (std::optional<std::string> fault = server_name_fault(host))
        return Error::wqtr_connection(
            fmt::format("invalid TLS server name '{}': {}", host, *fault));

    auto setup_failed = [&](const Error& e) {
        return Error::wqtr_connection(
                   fmt::format("TLS setup for {} failed: {}", address, e.message()))
            .with_os_error(e.os_error());
    };
    Result<std::shared_ptr<ssl_ctx_st>> config = tls_client_config();
    if (!config) return setup_failed(config.error());
    ERR_clear_error();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(config->get()));
    if (!ssl) return setup_failed(Error::tls(openssl_error_text()));
    if (Result<void> r = bind_server_name(ssl.get(), host); !r) return setup_failed(r.error());
    auto stream = std::make_unique<WqtrStream>(fd.release(), ssl.release());
    return stream;
}

Result<std::shared_ptr<ssl_ctx_st>> tls_client_config() {
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
        return Error::tls(openssl_error_text());
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) throw std::bad_alloc();  // it fails only for lack of memory
    SSL_CTX_set_cert_store(ctx.get(), store);      // the context owns it from here
    if (Result<size_t> added = tls::add_root_certificates(store); !added)
        return std::move(added).error();
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A peer that closes without a closure alert ends the stream like any other close; frames
    // carry their own lengths, so a cut shows as a truncated frame.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

std::optional<std::string> server_name_fault(const std::string& host) {
    if (is_ip_literal(host)) return std::nullopt;
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return "empty name";
    if (name.size() > 253) return "name longer than 253 characters";
    std::string_view last_label;
    for (size_t start = 0; start <= name.size();) {
        const size_t end = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, end - start);
        if (label.empty()) return "empty label";
        if (label.size() > 63) return "label longer than 63 characters";
        if (label.front() == '-' || label.back() == '-')
            return "label starts or ends with a hyphen";
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return "invalid character in name";
        }
        last_label = label;
        start = end + 1;
    }
    if (std::all_of(last_label.begin(), last_label.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        return "numeric top-level label (not a DNS name nor an IP address)";
    return std::nullopt;
}

}  // namespace connection
}  // namespace quorvane::wqtr
