#pragma once

// The who's-talking overlay drawn into exported frames: premultiplied BGRA pictures placed in the frame,
// each converted once per export into an NV12 patch with its own alpha on the 2 x 2 chroma grid, then
// blended into the frames in which it is active.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "galvony/platform/error.h"

namespace galvony::editor {

using OverlayTime = std::chrono::nanoseconds;

// From `start` included to `end` excluded, in clip time.
struct OverlayInterval {
    OverlayTime start{};
    OverlayTime end{};
    bool operator==(const OverlayInterval&) const = default;
};

// The interval of an item that shows throughout.
inline constexpr OverlayInterval k_overlay_always{OverlayTime::zero(), OverlayTime::max()};

struct OverlayItem {
    std::vector<std::uint8_t> pixels;  // width x height, rows top down, B G R A premultiplied
    std::vector<OverlayInterval> intervals;
    std::int32_t x = 0;  // frame position of the top-left pixel
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

bool overlay_item_active(std::span<const OverlayInterval> intervals, OverlayTime t);

struct PreparedOverlayItem {
    std::uint32_t x0 = 0;                    // even
    std::uint32_t y0 = 0;                    // even
    std::uint32_t pw = 0;                    // even
    std::uint32_t ph = 0;                    // even
    std::vector<std::uint8_t> luma;          // pw x ph
    std::vector<std::uint8_t> alpha;         // pw x ph
    std::vector<std::uint8_t> chroma;        // (Cb, Cr) per 2 x 2 block, rows of pw bytes
    std::vector<std::uint8_t> chroma_alpha;  // one per 2 x 2 block
    std::vector<OverlayInterval> intervals;
};

// None when the pixels are short, the item never shows, or nothing of it lies in the W x H frame
// (W and H even).
std::optional<PreparedOverlayItem> overlay_prepare_item(const OverlayItem& item, std::uint32_t frame_width,
                                                        std::uint32_t frame_height);

// Frame memory to blend into: the luma plane and the interleaved Cb/Cr plane of the part of the frame
// that starts at (origin_x, origin_y) and is width x height pixels.
struct Nv12Planes {
    std::span<std::uint8_t> luma;
    std::span<std::uint8_t> chroma;
    std::int64_t luma_pitch = 0;
    std::int64_t chroma_pitch = 0;
    std::uint32_t origin_x = 0;
    std::uint32_t origin_y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Blends every item active at t, in list order; integer arithmetic with an exact division by 255.
// Rows or columns the planes do not hold are left out.
void overlay_draw(std::span<const PreparedOverlayItem> items, const Nv12Planes& planes, OverlayTime t);

// The overlay of one export run.
struct OverlayCompositor {
    std::vector<PreparedOverlayItem> items;  // at least one
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    // Bounding rectangle of all patches, clipped to the frame; all even.
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// None when no item survives preparation.
std::optional<OverlayCompositor> overlay_staging(std::span<const OverlayItem> items, std::uint32_t frame_width,
                                                 std::uint32_t frame_height);

// One decoded NV12 frame in memory, as the decoder hands it over.
struct Nv12Frame {
    std::uint8_t* luma = nullptr;
    std::int64_t luma_pitch = 0;
    std::size_t luma_size = 0;  // bytes that may be touched from `luma`
    std::uint8_t* chroma = nullptr;
    std::int64_t chroma_pitch = 0;
    std::size_t chroma_size = 0;
};

// Draws the overlay into the frame at clip time t; a frame with no active item is not touched.
// "bottom-up frame" for a pitch of 0 or less, "short frame buffer" for planes smaller than the frame.
Result<void> overlay_blend(const OverlayCompositor& compositor, const Nv12Frame& frame, OverlayTime t);

}  // namespace galvony::editor
