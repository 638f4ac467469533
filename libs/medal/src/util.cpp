/*
 * Derives a client id for the computer and supplies small helpers for encoding text, opening web
 * links and reading an MP4 duration. The id comes from the first usable machine id file, which is
 * salted, hashed with SHA-256 and printed in UUID form; if no file is usable or the hash fails,
 * random bytes take its place. The byte readers be32 and be64 serve the MP4 walk, which checks
 * sizes before it calls them.
 */
#include "galvony/medal/util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <random>

namespace galvony::medal {
namespace {

// Salt in front of the machine id: the same in every build, so one computer keeps one client id.
constexpr std::string_view k_device_id_prefix = "galvony-device-id-v1:";
// This pins only the length. Changing the text itself would give every computer with a readable
// machine id a new client id.
static_assert(k_device_id_prefix.size() == 21);

// The machine id files hold 32 hex digits; anything that does not fit 63 characters is not one.
constexpr std::size_t k_machine_id_max = 63;

std::optional<std::string> read_machine_id(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Two bytes beyond the limit leave room for a line ending, and let an overlong id show up as
    // more than 63 characters instead of being cut to fit.
    std::string text(k_machine_id_max + 2, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case here, so
    // only badbit counts as an error.
    if (in.bad()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    text = text.substr(0, text.find('\0'));
    // Trailing blanks must go before hashing, or the same id with and without a final newline
    // would give two client ids.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    if (text.empty() || text.size() > k_machine_id_max) {
        return std::nullopt;
    }
    return text;
}

std::array<std::uint8_t, 16> random_bytes() {
    std::array<std::uint8_t, 16> bytes{};
    // RAND_bytes reports success with exactly 1; on any other result each byte is the low 8 bits
    // of one random_device draw.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(device());
        }
    }
    return bytes;
}

// The caller must ensure that at + 4 bytes exist, since string_view indexing is unchecked. The
// uint8_t cast comes before widening so that bytes from 0x80 up are not sign-extended. Bytes 00 00
// 03 E8 give 1000.
std::uint32_t be32(std::string_view data, std::size_t at) {
    return (std::uint32_t(std::uint8_t(data[at])) << 24) | (std::uint32_t(std::uint8_t(data[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(data[at + 2])) << 8) | std::uint32_t(std::uint8_t(data[at + 3]));
}

std::uint64_t be64(std::string_view data, std::size_t at) {
    return (std::uint64_t(be32(data, at)) << 32) | be32(data, at + 4);
}

}  // namespace

std::vector<std::filesystem::path> default_machine_id_paths() {
    return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

// The order of the paths matters, because the first file with a usable id wins. Without one the
// result is random, so two calls then return different ids.
std::string medal_device_id(const std::vector<std::filesystem::path>& machine_id_paths) {
    std::optional<std::string> machine_id;
    for (const auto& path : machine_id_paths) {
        machine_id = read_machine_id(path);
        if (machine_id) {
            break;
        }
    }
    if (!machine_id) {
        return format_uuid_v4(random_bytes());
    }
    const std::string salted = std::string(k_device_id_prefix) + *machine_id;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(salted.data(), salted.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16) {
        return format_uuid_v4(random_bytes());
    }
    // Half of the 32-byte digest is enough for a UUID; the length test above guards this fixed
    // 16-byte copy.
    std::array<std::uint8_t, 16> bytes{};
    std::copy(digest, digest + 16, bytes.begin());
    return format_uuid_v4(bytes);
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
    // Sets the version nibble to 4 and, on the next line, the top two bits of byte 8 to binary 10.
    // For example, 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8; the other 122 bits stay as
    // given.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens fill
        // the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += k_hex[bytes[i] >> 4];
        text += k_hex[bytes[i] & 0x0F];
    }
    return text;
}

// Works byte by byte and escapes separators such as / and & too, so pass one component, not a
// whole URL. A space becomes %20, and a UTF-8 é becomes %C3%A9.
std::string url_encode(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += k_hex[c >> 4];
            encoded += k_hex[c & 0x0F];
        }
    }
    return encoded;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Rounds up to whole groups of four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        text += k_alphabet[(v >> 18) & 63];
        text += k_alphabet[(v >> 12) & 63];
        text += k_alphabet[(v >> 6) & 63];
        text += k_alphabet[v & 63];
    }
    // Zero, one or two bytes remain. The missing low bits are zero and = pads the group to four:
    // "M" gives TQ== and "Ma" gives TWE=.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        text += k_alphabet[(v >> 18) & 63];
        text += k_alphabet[(v >> 12) & 63];
        text += "==";
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        text += k_alphabet[(v >> 18) & 63];
        text += k_alphabet[(v >> 12) & 63];
        text += k_alphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}

void open_url(std::string_view url, const ShellOptions& shell) {
    // Other schemes and plain file paths are dropped silently, so the default application is not
    // asked to open them. The match is case-sensitive, and the caller learns nothing about the
    // outcome.
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return;
    }
    (void)open_with_default_app(std::string(url), shell);
}

// Expects the child boxes of moov without moov's own header. Each box starts with a 4-byte
// big-endian size, which includes the 8-byte header, and a 4-byte type.
std::optional<double> mp4_duration(std::string_view moov_content) {
    std::size_t at = 0;
    // Every step moves forward by at least 8 bytes, so the walk always ends.
    while (moov_content.size() - at >= 8) {
        const std::uint32_t size = be32(moov_content, at);
        // Comparing with the remaining bytes keeps at within the content, so the subtraction in
        // the loop condition cannot wrap. The special MP4 sizes 0 (to the end) and 1 (64-bit size)
        // are refused here as well.
        if (size < 8 || size > moov_content.size() - at) {
            return std::nullopt;
        }
        const std::string_view box = moov_content.substr(at, size);
        if (box.substr(4, 4) != "mvhd") {
            at += size;
            continue;
        }
        if (size == 8) {
            return std::nullopt;
        }
        std::uint32_t timescale = 0;
        std::uint64_t duration = 0;
        // Version 1 stores its two timestamps and the duration in 64 bits, which moves the
        // timescale from offset 20 to 28 and the end of the duration from 28 to 40. The size
        // checks match those ends.
        if (std::uint8_t(box[8]) == 1) {
            if (size < 40) {
                return std::nullopt;
            }
            timescale = be32(box, 28);
            duration = be64(box, 32);
        } else {
            if (size < 28) {
                return std::nullopt;
            }
            timescale = be32(box, 20);
            duration = be32(box, 24);
        }
        if (timescale == 0) {
            return std::nullopt;
        }
        // The duration is counted in timescale units: 12500 at a timescale of 1000 gives 12.5
        // seconds.
        return static_cast<double>(duration) / static_cast<double>(timescale);
    }
    return std::nullopt;
}

}  // namespace galvony::medal
