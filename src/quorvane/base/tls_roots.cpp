#include "quorvane/base/tls_roots.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "quorvane/base/file.hpp"
#include "quorvane/base/openssl_errors.hpp"

namespace quorvane::tls {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Reads each certificate of `pem` in order and hands it to `use`; returns how many there were.
// Text between certificates (comments, other PEM blocks) is skipped.
template <class Use>
Result<size_t> for_each_certificate(const std::string& pem, const std::string& path, Use&& use) {
    if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return Error::tls("root bundle " + path + " is too large");
    // It fails only for lack of memory, not always with a reason queued.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::bad_alloc();
    size_t count = 0;
    for (;;) {
        ERR_clear_error();
        std::unique_ptr<X509, X509Free> cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        if (Result<void> r = use(cert.get()); !r) return std::move(r).error();
        ++count;
    }
    // The end of the text shows up as "no start line"; anything else is a damaged certificate,
    // which must not silently shorten the trust store, or memory that could not be had.
    const QueuedErrors queued = take_queued_errors();
    if (queued.allocation_failure) throw std::bad_alloc();
    const unsigned long err = queued.latest;
    if (ERR_GET_LIB(err) != ERR_LIB_PEM || ERR_GET_REASON(err) != PEM_R_NO_START_LINE)
        return Error::tls("malformed certificate in root bundle " + path + ": " + error_text(err));
    if (count == 0) return Error::tls("no certificate found in root bundle " + path);
    return count;
}

Result<std::string> read_bundle(const std::string& path) {
    Result<std::string> pem = read_file(path);
    if (!pem)
        return Error::tls("cannot read root bundle " + path + ": " + pem.error().message())
            .with_os_error(pem.error().os_error());
    return pem;
}

}  // namespace

std::string root_bundle_path() {
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env != nullptr && *env != '\0') return env;
    return X509_get_default_cert_file();
}

Result<std::string> root_certificates_pem() {
    const std::string path = root_bundle_path();
    Result<std::string> pem = read_bundle(path);
    if (!pem) return pem;
    Result<size_t> n = for_each_certificate(*pem, path, [](X509*) { return Result<void>(); });
    if (!n) return std::move(n).error();
    return pem;
}

Result<size_t> add_root_certificates(x509_store_st* store) {
    const std::string path = root_bundle_path();
    Result<std::string> pem = read_bundle(path);
    if (!pem) return std::move(pem).error();
    return for_each_certificate(*pem, path, [store](X509* cert) -> Result<void> {
        if (X509_STORE_add_cert(store, cert) == 1) return {};
        const QueuedErrors queued = take_queued_errors();
        if (queued.allocation_failure) throw std::bad_alloc();
        const unsigned long err = queued.latest;
        // The same certificate twice in a bundle is harmless.
        if (ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) return {};
        return Error::tls("cannot add a root certificate: " + error_text(err));
    });
}

}  // namespace quorvane::tls
