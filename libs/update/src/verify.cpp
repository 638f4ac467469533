/*
 * Decides whether a manifest was signed with the source's key and whether downloaded bytes have
 * the expected hash. update_verify_manifest checks the plain fields first; verify_signature then
 * imports the key, hashes the signed text, converts the signature to DER and has OpenSSL verify
 * it. The signature covers the hash, so update_verify_download ties a download to the publisher
 * only if its expected hash comes from a manifest that has passed. OpenSSL objects sit in owning
 * pointers, which lets each step return early without leaking.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <memory>

#include "galvony/update/update.h"

namespace galvony::update {
namespace {

// The free function is a template argument, so the deleter holds no state and each alias below
// ties one OpenSSL type to its own release function.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

using Digest = std::array<std::uint8_t, 32>;

// The oldest queued OpenSSL error with its text, or `fallback` when OpenSSL queued none (a
// signature that simply does not verify).
ErrorReport openssl_error(const char* fallback) {
    const unsigned long code = ERR_get_error();
    // ERR_get_error took one entry off the thread's queue. The rest must go too, or a later
    // failure would report them as its cause.
    ERR_clear_error();
    if (code == 0) return ErrorReport(fallback);
    // OpenSSL returns null for a code it has no text for; the report then uses the fallback but
    // keeps the number.
    const char* reason = ERR_reason_error_string(code);
    return ErrorReport::from_code(reason ? reason : fallback, static_cast<std::uint32_t>(code));
}

Result<Digest> sha256(const void* data, std::size_t size) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size()) {
        return openssl_error("hashing failed");
    }
    return digest;
}

Result<PkeyPtr> import_public_key(const std::vector<std::uint8_t>& blob) {
    static constexpr std::uint8_t k_magic[8] = {'E', 'C', 'S', '1', 32, 0, 0, 0};
    // The size test comes first, so the comparison cannot run past a short blob. It also fixes
    // what is left after the head: 72 - 8 = 64 bytes, X and Y.
    if (blob.size() != k_public_key_blob_bytes || !std::equal(std::begin(k_magic), std::end(k_magic), blob.begin())) {
        return ErrorReport("not a P-256 public key blob");
    }
    std::array<std::uint8_t, 65> point{};
    point[0] = 0x04;  // uncompressed: X then Y
    std::copy(blob.begin() + 8, blob.end(), point.begin() + 1);

    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return openssl_error("cannot describe the key");
    }
    // Until this call the builder holds only pointers to the group name and the point; here they
    // are copied, so `point` must live at least this long.
    ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return openssl_error("cannot import the key");
    }
    PkeyPtr key(raw);
    // A point off the curve would otherwise only fail later, as a signature that does not match.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        return openssl_error("the point is not on the curve");
    }
    return key;
}

// The published form is r then s, 32 bytes each; OpenSSL verifies the DER form.
Result<std::vector<std::uint8_t>> der_signature(const std::vector<std::uint8_t>& raw) {
    // The two reads below take 32 bytes each at fixed offsets, so no other length may get past
    // this line.
    if (raw.size() != 64) return ErrorReport("invalid signature");
    BnPtr r(BN_bin2bn(raw.data(), 32, nullptr));
    BnPtr s(BN_bin2bn(raw.data() + 32, 32, nullptr));
    SigPtr signature(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes the numbers over only when it succeeds. Releasing them before the test
    // would leak them on failure; not releasing them afterwards would free them twice.
    if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
        return openssl_error("invalid signature");
    }
    // The signature owns both numbers now.
    static_cast<void>(r.release());
    static_cast<void>(s.release());
    // The first call only measures: DER integers vary in length, as leading zero bytes are dropped
    // and one is added where the top bit is set. The second call writes and advances its pointer,
    // hence the separate `out`.
    const int size = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (size <= 0) return openssl_error("invalid signature");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(signature.get(), &out) != size) return openssl_error("invalid signature");
    return der;
}

// Each failure in here carries the mismatch text as its outermost message, with the cause below
// it; a key that cannot be used adds "bad key" in between.
Result<void> verify_signature(const std::vector<std::uint8_t>& raw, const std::string& text,
                              const std::vector<std::uint8_t>& key_blob) {
    const char* k_mismatch = "update signature does not match";
    auto key = import_public_key(key_blob);
    if (!key) return std::move(key.error()).context("bad key").context(k_mismatch);
    auto digest = sha256(text.data(), text.size());
    if (!digest) return std::move(digest.error()).context(k_mismatch);
    auto der = der_signature(raw);
    if (!der) return std::move(der.error()).context(k_mismatch);

    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1)
        return openssl_error("invalid signature").context(k_mismatch);
    // This call takes the digest, not the text. It returns 1 for a match, 0 for a mismatch and may
    // be negative on an error, so anything but 1 is a refusal.
    if (EVP_PKEY_verify(context.get(), der->data(), der->size(), digest->data(), digest->size()) != 1) {
        return openssl_error("invalid signature").context(k_mismatch);
    }
    return {};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<void> update_verify_manifest(const Manifest& manifest, const UpdateSource& source) {
    // Parsing ignores white space around the version, so " 0.2.0 " passes here while its spaces
    // stay part of the signed text.
    if (!update_parse_version(manifest.version)) return ErrorReport("bad version in update");

    const std::string prefix = source.url_prefix();
    // The prefix ends in a slash, so a longer host name that merely begins with the right one does
    // not match. The comparison is by byte, letter case included, and ".." is refused anywhere in
    // the url, even inside a file name such as "G..exe".
    if (!manifest.url.starts_with(prefix) || manifest.url.find("..") != std::string::npos) {
        return ErrorReport("update is not from " + source.host);
    }
    if (manifest.sha256.size() != 64 || !std::all_of(manifest.sha256.begin(), manifest.sha256.end(), is_hex)) {
        return ErrorReport("bad update hash");
    }
    auto signature = update_decode_signature(manifest.signature);
    if (!signature) return ErrorReport("bad update signature");
    return verify_signature(*signature, update_signed_text(manifest), source.public_key);
}

Result<void> update_verify_download(std::string_view expected_sha256, std::span<const std::uint8_t> bytes) {
    auto digest = sha256(bytes.data(), bytes.size());
    if (!digest) return std::move(digest.error());
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string actual;
    for (const std::uint8_t byte : *digest) {
        // High half first: the byte 0x9F becomes "9f".
        actual += k_digits[byte >> 4];
        actual += k_digits[byte & 0xF];
    }
    std::string expected(expected_sha256);
    for (char& c : expected) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // `actual` has 64 characters, so an empty or shortened expected hash fails here without a
    // length check of its own.
    if (expected != actual) return ErrorReport("download does not match the update");
    return {};
}

Result<void> update_verify_download(std::string_view expected_sha256, std::string_view bytes) {
    return update_verify_download(expected_sha256,
                                  std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace galvony::update
