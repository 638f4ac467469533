#pragma once

// The who's-talking overlay as pictures: one row per participant (avatar disc and name chip), shown for
// the whole clip, and a green ring over the avatar while that participant speaks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "galvony/editor/overlay.h"

namespace galvony::editor {

inline constexpr std::size_t k_talking_max_rows = 8;

struct TalkingSpeech {
    std::uint64_t index = 0;  // participant
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};

struct RgbPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // R G B, rows top down, no padding
};

// The prepared record of one clip; shared read-only once made.
struct TalkingOverlayData {
    std::vector<std::string> names;                  // the participants' display names, in record order
    std::vector<TalkingSpeech> speaking;             // in record order
    std::vector<std::size_t> rows;                   // participant indexes in display order, at most 8
    std::vector<std::optional<RgbPicture>> avatars;  // one per row
    std::uint32_t width = 0;                         // the clip's video size
    std::uint32_t height = 0;
};

// Speakers first, then everybody else, each in record order; at most 8.
std::vector<std::size_t> talking_overlay_rows(std::size_t participants, std::span<const TalkingSpeech> speaking);

// The avatar width to fetch: the disc at the largest scale for a clip of that many lines.
std::uint32_t talking_overlay_avatar_size(std::uint32_t video_height);

// Distance unit of the block from the frame edges (the block keeps twice this).
std::uint32_t talking_overlay_margin(std::uint32_t video_height);

struct TalkingSizes {
    std::uint32_t diameter = 0;  // D, also the row height
    std::uint32_t pitch = 0;
    std::uint32_t font_height = 0;
    std::uint32_t chip_height = 0;  // S
    std::uint32_t gap = 0;          // X
    std::uint32_t text_limit = 0;   // U
    float ring_width = 0;
};

// Scales outside 0.5 to 2 are brought into it; one that is not a number counts as 1.
TalkingSizes talking_overlay_sizes(std::uint32_t video_height, float scale);

struct TalkingDrawing {
    std::vector<OverlayItem> items;  // rows in row order, then rings in row order
    std::uint32_t block_width = 0;
    std::uint32_t block_height = 0;
};

// Names need a running QGuiApplication for their fonts; without one the rows show the avatar alone.
TalkingDrawing talking_overlay_draw(const TalkingOverlayData& data, float scale);

// Where the user put the overlay: fractions of the free room and a size factor.
struct OverlayPosition {
    float x = 0.0f;
    float y = 0.5f;
    float scale = 1.0f;
};

// The items moved to their place in the clip's frame.
std::vector<OverlayItem> talking_overlay_render(const TalkingOverlayData& data, OverlayPosition position);

}  // namespace galvony::editor
