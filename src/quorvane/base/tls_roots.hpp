// The trusted root certificates of every TLS client of the library (login, historical channel,
// stream): the PEM file named by SSL_CERT_FILE when that is set, else OpenSSL's default bundle.
#pragma once

#include <cstddef>
#include <string>

#include "quorvane/base/error.hpp"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace quorvane::tls {

// Path of the root bundle in use: $SSL_CERT_FILE when set and non-empty, else OpenSSL's default
// certificate file.
std::string root_bundle_path();

// PEM text of the root bundle. Fails (Error::Tls) when the file cannot be read or holds no
// certificate at all, so a client never runs with an empty trust store.
Result<std::string> root_certificates_pem();

// Adds every certificate of the root bundle to `store`; returns how many were added.
// Both throw std::bad_alloc where OpenSSL could not allocate (openssl_errors.hpp).
Result<size_t> add_root_certificates(x509_store_st* store);

}  // namespace quorvane::tls
