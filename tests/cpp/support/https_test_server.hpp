// An HTTPS server on loopback for tests: it reads each request and lets the test answer it byte by
// byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/accept_loop.hpp"
#include "support/test_ca.hpp"

namespace quorvane::testing {

// What the server read of one request.
struct HttpRequest {
    std::string head;  // request line and header lines
    std::string body;
};

// The server side of one connection, for the test's handler.
class TlsStream {
public:
    TlsStream(SSL* ssl, int fd, int stop_fd) : ssl_(ssl), fd_(fd), stop_fd_(stop_fd) {}

    bool write(std::string_view bytes);

    // Reads and drops whatever the client sends until it closes the connection; false when the
    // server is stopped first.
    bool wait_for_close();

    // Reads the head and a Content-Length body.
    bool read_request(HttpRequest& out);

private:
    bool readable();
    bool read_some(std::string& into);

    SSL* ssl_;
    int fd_;
    int stop_fd_;
};

// Serves one connection at a time on 127.0.0.1 (a port of its own): TLS handshake, the request
// is read and recorded, then `handler` answers; the connection is closed (with close_notify)
// when the handler returns.
class HttpsTestServer {
public:
    using Handler = std::function<void(TlsStream&, const HttpRequest&)>;

    HttpsTestServer(const Identity& identity, Handler handler);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::string url(std::string_view path) const;
    std::vector<HttpRequest> requests() const;

private:
    void serve_connection(int fd, int stop_fd);

    SslCtxPtr ctx_;
    Handler handler_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::unique_ptr<AcceptLoop> loop_;  // last: its thread uses the members above
};

}  // namespace quorvane::testing
