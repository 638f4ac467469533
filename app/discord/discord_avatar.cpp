/*
 * Turns a participant into the address of an avatar picture, fetches it and decodes it to the
 * width asked for. The address is built first, so an unusable id costs no request.
 */
#include "discord_avatar.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "galvony/medal/http.h"

namespace galvony {
namespace {

constexpr std::uint64_t k_avatar_max_bytes = 2u << 20;
constexpr auto k_avatar_timeout = std::chrono::seconds(10);

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// 64 gives 64, 65 gives 128 and 300 gives 512.
std::uint32_t avatar_size_bucket(std::uint32_t size) {
    for (std::uint32_t bucket : {64u, 128u, 256u}) {
        if (size <= bucket) {
            return bucket;
        }
    }
    return 512;
}

std::optional<std::string> discord_avatar_url(const Participant& participant, std::uint32_t size,
                                              std::string_view cdn_base) {
    const std::string& id = participant.id;
    // The id becomes part of the address, so a sign, a slash or a space in it ends here.
    if (id.empty() || !std::all_of(id.begin(), id.end(), ascii_digit)) {
        return std::nullopt;
    }
    const std::string base(cdn_base);
    // The underscore is allowed because hashes of animated avatars start with "a_".
    if (const auto& hash = participant.avatar;
        hash && !hash->empty() &&
        std::all_of(hash->begin(), hash->end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; })) {
        return base + "/avatars/" + id + "/" + *hash + ".png?size=" + std::to_string(avatar_size_bucket(size));
    }
    std::uint64_t number = 0;
    const auto parsed = std::from_chars(id.data(), id.data() + id.size(), number);
    if (parsed.ec != std::errc() || parsed.ptr != id.data() + id.size()) {
        return std::nullopt;
    }
    // Picks one of six pictures by the id's bits above the lowest 22: for 29360128 that is 7, and
    // 7 % 6 gives "1.png".
    return base + "/embed/avatars/" + std::to_string((number >> 22) % 6) + ".png";
}

std::optional<DecodedImage> avatar_fetch_thread(const Participant& participant, std::uint32_t size,
                                                const DiscordEnvironment& env, const std::atomic<bool>* cancel) {
    const auto url = discord_avatar_url(participant, size, env.endpoints.discord_cdn);
    if (!url) {
        return std::nullopt;
    }
    auto bytes = medal::http_get(*url, k_avatar_max_bytes, k_avatar_timeout, env.http, cancel);
    if (!bytes) {
        return std::nullopt;
    }
    // Decodes to `size`, not to the bucket: for 100 the address asks for 128, and the picture
    // comes out 100 wide.
    auto image = decode_image_rgb(*bytes, size, cancel);
    if (!image) {
        return std::nullopt;
    }
    return std::move(*image);
}

}  // namespace galvony
