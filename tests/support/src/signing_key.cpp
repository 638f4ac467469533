/*
 * Makes a fresh P-256 key pair, hands out the public half as a fixed-size blob, and signs text
 * with ECDSA over its SHA-256 digest, returned as base64 of the raw r and s. OpenSSL failures
 * become exceptions through one helper.
 */
#include "galvony/testing/signing_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace galvony::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("signing key: ") + what);
}

}  // namespace

struct SigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key_->pkey != nullptr, "cannot generate");
}

// Defined here, where Key is complete, as unique_ptr needs for deleting it.
SigningKey::~SigningKey() = default;

std::vector<std::uint8_t> SigningKey::public_blob() const {
    std::array<std::uint8_t, 65> point{};
    std::size_t length = 0;
    // An uncompressed point is the byte 0x04 followed by 32 bytes each of x and y, 65 in all.
    check(EVP_PKEY_get_octet_string_param(key_->pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) ==
                  1 &&
              length == 65 && point[0] == 0x04,
          "cannot read the public point");
    static constexpr std::uint8_t k_header[8] = {'E', 'C', 'S', '1', 32, 0, 0, 0};
    // The 0x04 is left out, so the blob is 8 + 64 = 72 bytes.
    std::vector<std::uint8_t> blob(8 + 64);
    std::copy(std::begin(k_header), std::end(k_header), blob.begin());
    std::copy(point.begin() + 1, point.end(), blob.begin() + 8);
    return blob;
}

std::string SigningKey::sign_base64(std::string_view text) const {
    std::array<unsigned char, 32> digest{};
    unsigned int digest_length = 0;
    check(EVP_Digest(text.data(), text.size(), digest.data(), &digest_length, EVP_sha256(), nullptr) == 1, "hash");

    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey, nullptr);
    check(context != nullptr && EVP_PKEY_sign_init(context) == 1, "sign init");
    std::array<unsigned char, 80> der{};
    // Goes in as the room in `der` and comes back as the length used, at most 72 for this curve.
    std::size_t der_length = der.size();
    const int signed_ok = EVP_PKEY_sign(context, der.data(), &der_length, digest.data(), digest.size());
    EVP_PKEY_CTX_free(context);
    check(signed_ok == 1, "sign");

    const unsigned char* in = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der_length));
    check(signature != nullptr, "decode");
    std::array<unsigned char, 64> raw{};
    // DER drops leading zeros, so r or s may be shorter than 32 bytes; padding keeps s at byte 32.
    const bool padded = BN_bn2binpad(ECDSA_SIG_get0_r(signature), raw.data(), 32) == 32 &&
                        BN_bn2binpad(ECDSA_SIG_get0_s(signature), raw.data() + 32, 32) == 32;
    ECDSA_SIG_free(signature);
    check(padded, "r and s");

    // 64 bytes encode to 88 characters, and EVP_EncodeBlock adds a zero byte that its returned
    // length leaves out.
    std::array<unsigned char, 96> encoded{};
    const int encoded_length = EVP_EncodeBlock(encoded.data(), raw.data(), static_cast<int>(raw.size()));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(encoded_length));
}

}  // namespace galvony::testing
