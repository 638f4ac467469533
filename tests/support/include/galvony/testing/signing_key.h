#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace galvony::testing {

// An ECDSA P-256 key pair made at test time, for tests of signed update manifests.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // "ECS1", the length 32 little-endian, then X and Y: the form the updater takes its key in.
    std::vector<std::uint8_t> public_blob() const;
    // The SHA-256 of the text signed, as r then s (32 bytes each), in standard Base64 with padding.
    std::string sign_base64(std::string_view text) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace galvony::testing
