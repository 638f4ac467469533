#pragma once

// Participants' avatars from Discord's CDN, for the who's-talking overlay.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discord_env.h"
#include "image_decode.h"
#include "talking.h"

namespace galvony {

// 64, 128, 256 or 512: the smallest at least `size`, 512 above 256.
std::uint32_t avatar_size_bucket(std::uint32_t size);

// The avatar's address on the CDN, Discord's default avatar for a missing or odd hash; none for an
// id that is not a decimal number of 64 bits.
std::optional<std::string> discord_avatar_url(const Participant& participant, std::uint32_t size,
                                              std::string_view cdn_base = medal::Endpoints().discord_cdn);

// Fetches (at most 2 MiB, 10 s) and decodes the avatar at `size` pixels wide; any failure is none. A set
// `cancel` flag gives up the wait for the CDN, and the decode and its wait for the budget, within about a
// tenth of a second, also with none.
std::optional<DecodedImage> avatar_fetch_thread(const Participant& participant, std::uint32_t size,
                                                const DiscordEnvironment& env,
                                                const std::atomic<bool>* cancel = nullptr);

}  // namespace galvony
