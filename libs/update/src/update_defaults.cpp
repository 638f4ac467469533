/*
 * Builds the default update source from two macros, decoding the key from hex text into the blob
 * whose layout import_public_key checks later.
 */
#include <string_view>

#include "galvony/update/update.h"

namespace galvony::update {
namespace {

std::vector<std::uint8_t> bytes_from_hex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        return 0;
    };
    std::vector<std::uint8_t> bytes;
    // Adding to the index, not subtracting from size(), keeps the unsigned comparison right for an
    // empty text.
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[at]) << 4 | nibble(hex[at + 1])));
    }
    return bytes;
}

}  // namespace

UpdateSource UpdateSource::production() {
    return UpdateSource{GALVONY_UPDATE_HOST, bytes_from_hex(GALVONY_UPDATE_PUBLIC_KEY)};
}

}  // namespace galvony::update
