#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "galvony/platform/error.h"

namespace galvony::update {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    auto operator<=>(const Version&) const = default;
};

// "major.minor.patch" with white space around it allowed: three unsigned 32-bit decimal numbers,
// each an optional "+" and digits. Anything else is none.
std::optional<Version> update_parse_version(std::string_view text);

// True only when both parse and the offered one is greater.
bool update_is_newer(std::string_view offered, std::string_view running);

// The update manifest as published; every field exactly as received.
struct Manifest {
    std::string version;
    std::string url;
    std::string sha256;
    std::string signature;

    bool operator==(const Manifest&) const = default;
};

// One JSON object with the four string members (others ignored); the reader's error otherwise.
Result<Manifest> manifest_from_json(std::string_view body);

// The public key blob: "ECS1", the little-endian length 32, then the P-256 point's X and Y.
inline constexpr std::size_t k_public_key_blob_bytes = 72;

// Where updates come from and whom they must be signed by. The defaults are the publisher's; tests
// put their own server and key pair here.
struct UpdateSource {
    std::string host;  // host name, with ":port" where it is not 443
    std::vector<std::uint8_t> public_key;

    static UpdateSource production();

    // "https://<host>/update/latest.json"
    std::string manifest_url() const;
    // "https://<host>/update/": every offered download lies below it.
    std::string url_prefix() const;
};

// The text the publisher signs: a fixed first line, then version, url and the lower-cased hash,
// each ending in a line feed.
std::string update_signed_text(const Manifest& manifest);

// Standard Base64 after trimming white space and dropping the trailing "=": none on any other
// character. Leftover bits at the end are dropped.
std::optional<std::vector<std::uint8_t>> update_decode_signature(std::string_view text);

// Checks the fields, then the raw ECDSA P-256 signature (r then s) over the signed text.
Result<void> update_verify_manifest(const Manifest& manifest, const UpdateSource& source);

// SHA-256 of the bytes against the expected hex text, letter case ignored.
Result<void> update_verify_download(std::string_view expected_sha256, std::span<const std::uint8_t> bytes);
Result<void> update_verify_download(std::string_view expected_sha256, std::string_view bytes);

}  // namespace galvony::update
