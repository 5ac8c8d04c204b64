/*
 * Runs a TLS server on a loopback port for tests and hands each connection that an AcceptLoop
 * gives it to serve_connection. The constructor binds to port 0 so that the kernel picks a free
 * port, then starts the loop last. Each connection is handshaked, its request is read through
 * TlsStream and appended to requests_ under mutex_, and then the handler answers it. Every
 * blocking read in TlsStream waits in poll on both the socket and the stop descriptor, so stopping
 * the server ends a read that is waiting.
 */
#include "support/https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <utility>

#include <openssl/ssl.h>

namespace quorvane::testing {

bool TlsStream::write(std::string_view bytes) {
    // An empty write succeeds without touching the connection; otherwise only a positive SSL_write
    // result counts as success.
    return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

bool TlsStream::wait_for_close() {
    char buf[4096];
    for (;;) {
        if (!readable()) return false;
        // A read result of zero or less means close_notify, EOF or an error, and each of these
        // counts as the client having closed.
        if (SSL_read(ssl_, buf, sizeof buf) <= 0) return true;
    }
}

bool TlsStream::read_request(HttpRequest& out) {
    std::string data;
    size_t head_end;
    // Bytes are gathered until the blank line that ends the head; anything read past it is the
    // start of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!read_some(data)) return false;
    // head keeps the CRLF of its last header line, so every header line in it ends with \r\n.
    out.head = data.substr(0, head_end + 2);
    // Header names are case-insensitive, so they are matched on a lowercased copy.
    std::string lower = out.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    // The match includes the CRLF before the name, so only a header at the start of a line counts.
    // 17 is the length of "\r\ncontent-length:", and stoul skips the space after the colon.
    // Example: "Content-Length: 12" gives 12.
    if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
    out.body = data.substr(head_end + 4);
    // Without a Content-Length header, length stays 0 and the body is only what arrived together
    // with the head.
    while (out.body.size() < length)
        if (!read_some(out.body)) return false;
    return true;
}

bool TlsStream::readable() {
    // Bytes that OpenSSL has already decrypted do not show on the socket, so poll alone could
    // block while data is waiting.
    if (SSL_pending(ssl_) > 0) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The stream is readable only when poll reports an event and the stop descriptor is not
    // readable: a stop wins even when data is also waiting.
    return ::poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN);
}

bool TlsStream::read_some(std::string& into) {
    char buf[4096];
    if (!readable()) return false;
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

HttpsTestServer::HttpsTestServer(const Identity& identity, Handler handler)
    : ctx_(server_context(identity)), handler_(std::move(handler)) {
    // The address is zero-initialized, so it is port 0 on loopback only and the kernel chooses the
    // port.
    const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd, 8) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listen_fd >= 0) ::close(listen_fd);
        throw std::runtime_error("test server socket");
    }
    // getsockname has written back the port the kernel chose.
    port_ = ntohs(addr.sin_port);
    // The loop is created last and declared last, so it is destroyed before the members its thread
    // uses.
    loop_ = std::make_unique<AcceptLoop>(listen_fd, [this](int fd, int stop_fd) {
        // The connection's descriptor is closed here once serve_connection returns, on every path
        // out of it, including its early returns.
        serve_connection(fd, stop_fd);
        ::close(fd);
    });
}

HttpsTestServer::~HttpsTestServer() = default;

std::string HttpsTestServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsTestServer::serve_connection(int fd, int stop_fd) {
    // A client that has gone makes writes fail with EPIPE rather than kill the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // pthread_sigmask changes only the calling thread's mask, so the test's other threads keep
    // their own handling of SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // A backstop: no single read or write of the server waits for ever.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SslPtr ssl(SSL_new(ctx_.get()));
    // A failed handshake ends the connection without recording any request; SslPtr frees the SSL
    // object when the function returns.
    if (!ssl || !SSL_set_fd(ssl.get(), fd) || SSL_accept(ssl.get()) != 1) return;
    TlsStream stream(ssl.get(), fd, stop_fd);
    HttpRequest request;
    if (stream.read_request(request)) {
        {
            std::lock_guard lock(mutex_);
            // The request is recorded before the handler runs, so requests() already includes it
            // while the handler is still answering.
            requests_.push_back(request);
        }
        handler_(stream, request);
    }
    // close_notify is sent whether or not a request was read.
    SSL_shutdown(ssl.get());
}

}  // namespace quorvane::testing
