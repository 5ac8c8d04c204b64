/*
 * Creates an in-memory certificate authority and the server certificates it signs, each with a new
 * P-256 key, plus a TLS server context that presents one. One helper, make(), builds every
 * certificate: it fills in the fields, adds extensions given as (NID, config text) pairs, and
 * signs with either its own key or the issuer's. TestCa keeps its own self-signed Identity,
 * exports it as PEM for a trust file, and issues leaf identities whose issuer name and authority
 * key identifier come from that certificate. Any OpenSSL failure goes through check() and becomes
 * a runtime_error.
 */
#include "support/test_ca.hpp"

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quorvane::testing {

// Each overload forwards to the matching OpenSSL free function, so all four unique_ptr aliases in
// the header share one deleter type.
void OpenSslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpenSslFree::operator()(X509* p) const { X509_free(p); }
void OpenSslFree::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void OpenSslFree::operator()(SSL* p) const { SSL_free(p); }

namespace {

// A stateless deleter whose free function is a template argument, so each local alias needs no
// hand-written struct.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

// Builds the message from `what` and the text of the first error in OpenSSL's queue, then throws;
// on success it does nothing.
void check(bool ok, const char* what) {
    if (ok) return;
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
}

Identity make(const std::string& cn, const Identity* issuer,
              std::initializer_list<std::pair<int, const char*>> extensions) {
    // One counter for the whole process, atomic so that concurrent calls still get distinct serial
    // numbers. A CA made first gets serial 1, and the next certificate gets 2.
    static std::atomic<long> serial{1};
    // The Identity owns the certificate and key from here on, so a throw from any later check
    // frees both.
    Identity id{CertPtr(X509_new()), PkeyPtr(EVP_EC_gen("P-256"))};
    X509* x = id.cert.get();
    check(x && id.key, "new certificate");
    // With no issuer the certificate signs itself: its issuer name is copied from its own subject,
    // and the key used at signing is its own.
    X509* signer = issuer ? issuer->cert.get() : x;
    // Version value 2 means X.509 v3, which extensions need. The certificate is valid from one
    // hour before creation until 24 hours after. The CN is added as UTF-8, with length -1 so the
    // length comes from the terminating NUL.
    check(X509_set_version(x, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) &&
              X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) &&
              X509_set_pubkey(x, id.key.get()) &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                         0) &&
              X509_set_issuer_name(x, X509_get_subject_name(signer)),
          "certificate fields");
    // The context gives extensions access to subject and signer. "hash" computes the subject key
    // identifier from x's public key, and "keyid:always" reads the signer's identifier, which the
    // CA has from its own "hash" entry. With no config database, values cannot refer to config
    // sections.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        // Extensions are appended in list order; a value OpenSSL cannot parse yields null and
        // throws.
        ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        check(ext && X509_add_ext(x, ext.get(), -1), "certificate extension");
    }
    // X509_sign returns the signature length, so only a positive result counts as success.
    check(X509_sign(x, issuer ? issuer->key.get() : id.key.get(), EVP_sha256()) > 0, "signing");
    return id;
}

}  // namespace

// A CA certificate: CA:TRUE and key usage limited to signing certificates and CRLs, both marked
// critical, plus a subject key identifier for issued certificates to point back to.
TestCa::TestCa(const std::string& name)
    : self_(make(name, nullptr,
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}})) {}

// Serialises the certificate into a memory BIO. BIO_get_mem_data returns the length and a pointer
// into the BIO's buffer, which is not NUL-terminated, so the string is copied from pointer and
// length before the BIO is freed.
std::string TestCa::pem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), self_.cert.get()), "CA to PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

Identity TestCa::issue(const std::string& san) const {
    return make("test server", &self_,
                {{NID_basic_constraints, "critical,CA:FALSE"},
                 {NID_key_usage, "critical,digitalSignature"},
                 {NID_ext_key_usage, "serverAuth"},
                 {NID_subject_key_identifier, "hash"},
                 {NID_authority_key_identifier, "keyid:always"},
                 {NID_subject_alt_name, san.c_str()}});
}

// Connections made from this context refuse protocols older than TLS 1.2 and present the
// identity's certificate and key.
SslCtxPtr server_context(const Identity& identity) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    check(ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) &&
              SSL_CTX_use_certificate(ctx.get(), identity.cert.get()) &&
              SSL_CTX_use_PrivateKey(ctx.get(), identity.key.get()),
          "server context");
    return ctx;
}

}  // namespace quorvane::testing
