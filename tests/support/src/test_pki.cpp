/*
 * Makes throwaway certificates for TLS tests in memory with OpenSSL. For each chain a fresh P-256
 * key signs its own authority certificate and then a server certificate for the local host, and
 * both leave as PEM text with their keys. TestPki holds two such chains, so that a test has one
 * authority to trust and another that did not sign the first server. OpenSSL objects live in
 * owning pointers, so a check that throws halfway frees what was made before it.
 */
#include "galvony/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "galvony/testing/temp_dir.h"

namespace galvony::testing {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtDeleter {
    void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtDeleter>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    Ext ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here is still freed by its owner.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

// issuer == nullptr makes a self-signed authority.
Cert make_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool authority) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);

    unsigned char serial_bytes[8];
    check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
    // With the top bit clear the serial stays below 2^63, so it encodes as a positive number in at
    // most eight bytes.
    serial_bytes[0] &= 0x7F;
    std::uint64_t serial = 0;
    for (unsigned char byte : serial_bytes) {
        serial = (serial << 8) | byte;
    }
    // Setting the lowest bit rules out a serial of zero: a draw of all zeros becomes 1.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial | 1);

    // Valid from an hour ago, so a clock that is slightly behind still accepts it, until two days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Galvony tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // An authority names itself as its issuer; the subject must be complete by now, as it is
    // copied.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the certificates from which the key identifiers are worked out. The
    // public key must already be set, because "hash" is taken over it, and the subject identifier
    // comes before the authority one, which for a self-signed certificate is read from that same
    // certificate.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    }
    // Signing comes last because the signature covers all the fields and extensions above.
    // X509_sign returns the signature's length, hence the test for more than zero.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The BIO still owns the bytes, so they are copied out before it is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

PemPair to_pem(X509* cert, EVP_PKEY* key) {
    Bio cert_bio(BIO_new(BIO_s_mem()));
    Bio key_bio(BIO_new(BIO_s_mem()));
    check(cert_bio && key_bio, "memory BIO");
    check(PEM_write_bio_X509(cert_bio.get(), cert) == 1, "certificate PEM");
    // No cipher and no passphrase: the key is written unencrypted, so a test server can load it
    // without a prompt.
    check(PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return PemPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// An authority and a server certificate it signed.
std::pair<PemPair, PemPair> make_chain(const char* authority_name) {
    Key ca_key = make_key();
    Cert ca = make_certificate(authority_name, ca_key.get(), nullptr, nullptr, true);
    Key server_key = make_key();
    Cert server = make_certificate("localhost", server_key.get(), ca.get(), ca_key.get(), false);
    return {to_pem(ca.get(), ca_key.get()), to_pem(server.get(), server_key.get())};
}

}  // namespace

TestPki::TestPki() {
    std::tie(ca_, server_) = make_chain("Galvony test authority");
    std::tie(other_ca_, other_server_) = make_chain("Unrelated test authority");
}

// Built on the first call and then kept, so the tests of one process share the same keys and pay
// for making them once. C++ makes this initialisation safe when threads race to it.
const TestPki& TestPki::shared() {
    static const TestPki pki;
    return pki;
}

std::filesystem::path TestPki::write_ca_file(const std::filesystem::path& folder) const {
    auto path = folder / "test-ca.pem";
    // Only the certificate goes to disk, not the authority's key.
    write_file(path, ca_.certificate);
    return path;
}

}  // namespace galvony::testing
