// A TLS test kit: a certificate authority made at run time (so nothing expires in the tree) and an
// HTTPS server on loopback that reads each request and lets the test answer it byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quorvane::testing {

namespace tls_detail {

// Wraps an OpenSSL free function as a stateless deleter, and the pointer type is deduced at the
// call. This lets each alias below free its object with the matching call.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using SslCtx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL_free>>;

// When ok is false, it throws with the caller's label and the text of the oldest queued OpenSSL
// error. When ok is true, the error queue is left untouched.
inline void check(bool ok, const char* what) {
    if (ok) return;
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
}

}  // namespace tls_detail

// A certificate with its private key.
struct Identity {
    tls_detail::Cert cert;
    tls_detail::Pkey key;
};

// Makes a self-signed CA identity in its constructor. issue() signs leaf certificates with that
// key, and pem() exports the CA certificate for a client to trust.
class TestCa {
public:
    explicit TestCa(const std::string& name = "quorvane test CA")
        : self_(make(name, nullptr, {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"}})) {}

    std::string pem() const {
        tls_detail::Bio bio(BIO_new(BIO_s_mem()));
        // The BIO's memory is not a terminated string, so its length from BIO_get_mem_data bounds
        // the copy, which is made before the BIO is freed.
        tls_detail::check(bio && PEM_write_bio_X509(bio.get(), self_.cert.get()), "CA to PEM");
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(n));
    }

    // A server certificate for `san` ("IP:127.0.0.1", "DNS:host.example") issued by this CA.
    Identity issue(const std::string& san) const {
        // keyid:always takes the key identifier from the issuer certificate in the extension
        // context, which has one from the CA's subject_key_identifier extension.
        return make("test server", &self_,
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid:always"},
                     {NID_subject_alt_name, san.c_str()}});
    }

private:
    static Identity make(const std::string& cn, const Identity* issuer,
                         std::initializer_list<std::pair<int, const char*>> extensions) {
        using tls_detail::check;
        // Shared by every certificate made in the process and atomic, so no two of them get the
        // same serial.
        static std::atomic<long> serial{1};
        Identity id{tls_detail::Cert(X509_new()), tls_detail::Pkey(EVP_EC_gen("P-256"))};
        X509* x = id.cert.get();
        check(x && id.key, "new certificate");
        // With no issuer the certificate names itself as issuer, and at the signing step it signs
        // with its own key, which makes it self-signed.
        X509* signer = issuer ? issuer->cert.get() : x;
        // Version value 2 is X.509 v3, as the field counts from 0, and v3 is what permits
        // extensions. Validity starts an hour back and lasts a day, so a small clock difference
        // does not make the certificate not yet valid.
        check(X509_set_version(x, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) &&
                  X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
                  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) &&
                  X509_set_pubkey(x, id.key.get()) &&
                  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(cn.c_str()),
                                             -1, -1, 0) &&
                  X509_set_issuer_name(x, X509_get_subject_name(signer)),
              "certificate fields");
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The context needs the public key set just above, because "hash" computes the subject key
        // identifier from x's key and keyid reads the signer's identifier.
        X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
        for (const auto& [nid, value] : extensions) {
            tls_detail::Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
            check(ext && X509_add_ext(x, ext.get(), -1), "certificate extension");
        }
        // X509_sign returns the signature's length, so only a positive value is success.
        check(X509_sign(x, issuer ? issuer->key.get() : id.key.get(), EVP_sha256()) > 0, "signing");
        return id;
    }

    Identity self_;
};

// A TLS 1.2+ server context that presents `identity`.
inline tls_detail::SslCtx server_context(const Identity& identity) {
    // TLS_server_method accepts any version, and the minimum set below turns away anything older
    // than TLS 1.2.
    tls_detail::SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    tls_detail::check(ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) &&
                          SSL_CTX_use_certificate(ctx.get(), identity.cert.get()) &&
                          SSL_CTX_use_PrivateKey(ctx.get(), identity.key.get()),
                      "server context");
    return ctx;
}

// What the server read of one request.
struct HttpRequest {
    std::string head;  // request line and header lines
    std::string body;
};

// The server side of one connection, for the test's handler.
class TlsStream {
public:
    // Borrows the SSL and both descriptors, and closes or frees none of them.
    TlsStream(SSL* ssl, int fd, int stop_fd) : ssl_(ssl), fd_(fd), stop_fd_(stop_fd) {}

    bool write(std::string_view bytes) {
        // Empty input counts as success without any SSL_write call.
        return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    }

    // Reads and drops whatever the client sends until it closes the connection; false when the
    // server is stopped first.
    bool wait_for_close() {
        char buf[4096];
        for (;;) {
            if (!readable()) return false;
            // A clean close, a read error and a read timeout all end the wait with true.
            if (SSL_read(ssl_, buf, sizeof buf) <= 0) return true;
        }
    }

    // Reads the head and a Content-Length body.
    bool read_request(HttpRequest& out) {
        std::string data;
        size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
            if (!read_some(data)) return false;
        // The head keeps the CRLF of its last header line. For "GET / HTTP/1.1\r\nHost:
        // a\r\n\r\nxy", the head ends "Host: a\r\n" and the body starts as "xy".
        out.head = data.substr(0, head_end + 2);
        // A lowercase copy makes the header name match in any case. The leading CRLF in the
        // pattern means only a header line matches, and 17 is that pattern's length. stoul stops
        // at the CR after the digits.
        std::string lower = out.head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t length = 0;
        if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
        // Bytes already read past the blank line start the body. With no Content-Length the length
        // is 0 and no more is read, while extra bytes beyond the length stay in the body.
        out.body = data.substr(head_end + 4);
        while (out.body.size() < length)
            if (!read_some(out.body)) return false;
        return true;
    }

private:
    // Bytes already decrypted inside SSL do not show on the socket, so they are checked first, or
    // poll could block with data waiting. A stop signal gives false even when the socket is also
    // readable.
    bool readable() {
        if (SSL_pending(ssl_) > 0) return true;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        return ::poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN);
    }
    // Appends one SSL_read's worth. It gives false on stop, close, error or a timeout from the
    // socket options.
    bool read_some(std::string& into) {
        char buf[4096];
        if (!readable()) return false;
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }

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

    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back into addr.
    // The thread starts last, once every member it reads is set.
    HttpsTestServer(const Identity& identity, Handler handler)
        : ctx_(server_context(identity)), handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("test server socket");
        port_ = ntohs(addr.sin_port);
        stop_fd_ = ::eventfd(0, 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Writing 1 leaves the eventfd readable, since nothing reads its counter. The accept poll and
    // any readable() wait both see it. The join comes before the closes, so the thread never uses
    // a closed descriptor.
    ~HttpsTestServer() {
        const uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
        ::close(listen_fd_);
        ::close(stop_fd_);
    }
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<HttpRequest> requests() const {
        // A copy is taken under the lock, because the serving thread appends to the vector.
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        // A client that has gone makes writes fail with EPIPE rather than kill the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Only this thread's mask changes, so the rest of the test process keeps its SIGPIPE
        // handling.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            // It ends on a poll error or a stop signal, while a failed accept just waits again.
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            serve_connection(fd);
            ::close(fd);
        }
    }

    void serve_connection(int fd) {
        // A backstop: no single read or write of the server waits for ever.
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        tls_detail::Ssl ssl(SSL_new(ctx_.get()));
        // After a failed handshake it returns without a handler call, and serve() then closes the
        // socket.
        if (!ssl || !SSL_set_fd(ssl.get(), fd) || SSL_accept(ssl.get()) != 1) return;
        TlsStream stream(ssl.get(), fd, stop_fd_);
        HttpRequest request;
        // The request is recorded before the handler runs, so once a client has a reply,
        // requests() already holds its request. The handler runs only for a complete request.
        if (stream.read_request(request)) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            handler_(stream, request);
        }
        // Sends close_notify once without waiting for the client's. The SSL is freed when this
        // returns, before serve() closes the socket.
        SSL_shutdown(ssl.get());
    }

    tls_detail::SslCtx ctx_;
    Handler handler_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    uint16_t port_ = 0;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

}  // namespace quorvane::testing
