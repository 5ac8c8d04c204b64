// Certificates for TLS test servers: a certificate authority made at run time (so nothing expires
// in the tree) and the server identities it issues.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

namespace quorvane::testing {

// Frees any of the OpenSSL objects the test servers own.
struct OpenSslFree {
    void operator()(EVP_PKEY* p) const;
    void operator()(X509* p) const;
    void operator()(SSL_CTX* p) const;
    void operator()(SSL* p) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertPtr = std::unique_ptr<X509, OpenSslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree>;

// A certificate with its private key.
struct Identity {
    CertPtr cert;
    PkeyPtr key;
};

class TestCa {
public:
    explicit TestCa(const std::string& name = "quorvane test CA");

    std::string pem() const;

    // A server certificate for `san` ("IP:127.0.0.1", "DNS:host.example") issued by this CA.
    Identity issue(const std::string& san) const;

private:
    Identity self_;
};

// A TLS 1.2+ server context that presents `identity`.
SslCtxPtr server_context(const Identity& identity);

}  // namespace quorvane::testing
