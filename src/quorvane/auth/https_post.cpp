#include "quorvane/auth/https_post.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "quorvane/base/fault.hpp"
#include "quorvane/base/openssl_errors.hpp"

namespace quorvane::auth {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Key exchange groups offered, best first: the hybrid post-quantum group where OpenSSL has it.
#if OPENSSL_VERSION_NUMBER >= 0x30500000L
constexpr const char* kGroups = "X25519MLKEM768:X25519:P-256:P-384";
#else
constexpr const char* kGroups = "X25519:P-256:P-384";
#endif

struct Exchange {
    CURL* curl = nullptr;
    const std::function<bool(long)>* read_body = nullptr;
    bool status_seen = false;    // the final status line and headers have arrived
    bool refused = false;        // read_body said no: the transfer was stopped on purpose
    bool out_of_memory = false;  // the body could not be kept: the transfer was stopped
    long status = 0;
    std::string body;
    int socket_errno = 0;  // why the system refused a socket, when it did
};

// Opens curl's sockets as curl would, keeping the reason when the system refuses one: curl's own
// error then says only that it could not connect.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
    if (s == CURL_SOCKET_BAD) static_cast<Exchange*>(user)->socket_errno = errno;
    return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * n;
    // The blank line ends a header block; 1xx blocks are followed by the real one.
    if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
        long code = 0;
        curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
            ex->status_seen = true;
            ex->status = code;
            if (!(*ex->read_body)(code)) {
                ex->refused = true;
                return 0;  // stop before any byte of the body is taken
            }
        }
    }
    return len;
}

// Nothing may be thrown through curl: a body that cannot be kept stops the transfer, and
// https_post throws once curl has returned.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        ex->body.append(data, size * n);
    } catch (const std::bad_alloc&) {
        ex->out_of_memory = true;
        return 0;
    }
    return size * n;
}

// Whether OpenSSL failed to allocate on this thread during the transfer. curl keeps no reason of
// OpenSSL's: on a failed handshake it takes the earliest error off the queue and keeps only its
// text, so the queue is read where OpenSSL leaves the handshake, before curl sees the failure
// (below), and what curl leaves on it once it returns.
thread_local bool t_tls_out_of_memory = false;

// OpenSSL calls it at each step of the handshake; each of its returns (SSL_CB_EXIT) or alerts
// comes with the errors of that step still queued (curl empties the queue before each).
void on_tls_step(const SSL*, int where, int) {
    if ((where & (SSL_CB_EXIT | SSL_CB_ALERT)) != 0 && tls::allocation_failure_at_ends())
        t_tls_out_of_memory = true;
}

// For each TLS context curl makes for the transfer, before its first handshake.
CURLcode watch_tls(CURL*, void* context, void*) {
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(context), on_tls_step);
    return CURLE_OK;
}

// Whether curl took the option; memory it could not have for it is std::bad_alloc.
bool accepted(CURLcode rc) {
    if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    return rc == CURLE_OK;
}

}  // namespace

Result<HttpsReply> https_post(const HttpsPost& req, const std::function<bool(long)>& read_body) {
    CurlHandle curl(curl_easy_init());
    if (!curl) return Error::http("client: curl_easy_init failed");

    Slist headers;
    auto add_header = [&](const std::string& line) {
        // curl_slist_append fails only when it cannot allocate.
        curl_slist* next = fault::alloc_fails_at("login headers")
                               ? nullptr
                               : curl_slist_append(headers.get(), line.c_str());
        if (!next) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(next);
    };
    for (const auto& [k, v] : req.headers) add_header(k + ": " + v);
    if (!req.content_type.empty()) add_header("Content-Type: " + req.content_type);

    Exchange ex;
    ex.curl = curl.get();
    ex.read_body = &read_body;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_blob ca{const_cast<char*>(req.ca_pem.data()), req.ca_pem.size(), CURL_BLOB_COPY};

    CURL* c = curl.get();
    bool ok = accepted(curl_easy_setopt(c, CURLOPT_URL, req.url.c_str())) &&
              accepted(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https")) &&
              accepted(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf)) &&
              accepted(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L)) &&
              accepted(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L)) &&
              accepted(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L)) &&
              accepted(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L)) &&
              accepted(curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2)) &&
              accepted(curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca)) &&
              // The roots given are the only ones: libcurl would otherwise also search its
              // built-in CA directory, which the blob does not replace.
              accepted(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr)) &&
              accepted(curl_easy_setopt(c, CURLOPT_SSL_EC_CURVES, kGroups)) &&
              accepted(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                                        static_cast<long>(req.connect_timeout.count()))) &&
              accepted(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                                        static_cast<long>(req.total_timeout.count()))) &&
              accepted(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get())) &&
              accepted(curl_easy_setopt(c, CURLOPT_POST, 1L)) &&
              accepted(curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data())) &&
              accepted(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                                        static_cast<curl_off_t>(req.body.size()))) &&
              accepted(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header)) &&
              accepted(curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex)) &&
              accepted(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body)) &&
              accepted(curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex)) &&
              accepted(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket)) &&
              accepted(curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex)) &&
              accepted(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, watch_tls));
    if (!ok) return Error::http(std::string("client: ") + (errbuf[0] ? errbuf : "option refused"));

    ERR_clear_error();  // what the thread did before is not this transfer's
    t_tls_out_of_memory = false;
    const CURLcode rc = curl_easy_perform(c);
    const bool left_on_queue = tls::take_queued_errors().allocation_failure;
    const bool tls_out_of_memory = std::exchange(t_tls_out_of_memory, false) || left_on_queue;
    if (ex.out_of_memory || rc == CURLE_OUT_OF_MEMORY || (rc != CURLE_OK && tls_out_of_memory))
        throw std::bad_alloc();
    auto describe = [&] {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (ex.socket_errno != 0) text += ": " + socket_refused_text(ex.socket_errno);
        return text;
    };
    if (!ex.status_seen) return Error::http(describe());

    HttpsReply reply;
    reply.status = ex.status;
    if (ex.refused) return reply;
    if (rc != CURLE_OK) {
        reply.body_error = describe();
        return reply;
    }
    reply.body = std::move(ex.body);
    return reply;
}

const char* reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

}  // namespace quorvane::auth
