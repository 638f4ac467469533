/*
 * Converts premultiplied BGRA pictures into limited-range luma, chroma and alpha patches and
 * blends them into NV12 frames. The colour work happens once, in overlay_staging, which clips
 * every item to the frame through overlay_prepare_item and keeps the ones that have something to
 * draw, together with their bounding box. For a frame at time t, overlay_blend checks the buffers
 * and hands the patches to overlay_draw, which mixes those whose intervals contain t, in list
 * order, so later items cover earlier ones. Patches start on even coordinates because one NV12
 * chroma pair serves a 2x2 block of pixels.
 */
#include "galvony/editor/overlay.h"

#include <algorithm>
#include <cmath>

namespace galvony::editor {

namespace {

// Clamping comes before the narrowing cast, which would otherwise wrap: 255.6 rounds to 256 and is
// stored as 255, not 0.
std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp<long>(std::lround(value), 0, 255)); }

// 8-bit blend towards `source` by `weight` (0 to 255), rounded, exact division by 255.
std::uint8_t mix(std::uint32_t frame, std::uint32_t source, std::uint32_t weight) {
    // Weight 0 returns the frame byte unchanged and 255 returns the source. Frame 16, source 235
    // and weight 128 give (127 * 16 + 128 * 235 + 127) / 255 = 126.
    return static_cast<std::uint8_t>(((255 - weight) * frame + weight * source + 127) / 255);
}

// The defaults describe a fully transparent pixel with black luma. Its zero chroma is harmless
// because chroma is weighted by `a` when a block is averaged.
struct Yuv {
    std::uint8_t y = 16;
    std::uint8_t cb = 0;
    std::uint8_t cr = 0;
    std::uint8_t a = 0;
};

// BT.709 limited range of one premultiplied BGRA pixel.
Yuv pixel_to_yuv(const std::uint8_t* bgra) {
    const std::uint32_t a = bgra[3];
    if (a == 0) {
        return {};
    }
    // Undoes the premultiplication, since mix() applies alpha again: a byte of 64 at alpha 128
    // becomes 127.5. The cap handles colour bytes larger than their alpha.
    const float scale = 255.0f / static_cast<float>(a);
    const float b = std::min(static_cast<float>(bgra[0]) * scale, 255.0f);
    const float g = std::min(static_cast<float>(bgra[1]) * scale, 255.0f);
    const float r = std::min(static_cast<float>(bgra[2]) * scale, 255.0f);
    // White comes to 16 + 0.8588 * 255, rounded to 235, and grey levels keep both chroma values at
    // 128.
    return {to_byte(16.0f + 0.1826f * r + 0.6142f * g + 0.0620f * b),
            to_byte(128.0f - 0.1006f * r - 0.3386f * g + 0.4392f * b),
            to_byte(128.0f + 0.4392f * r - 0.3989f * g - 0.0403f * b), static_cast<std::uint8_t>(a)};
}

}  // namespace

bool overlay_item_active(std::span<const OverlayInterval> intervals, OverlayTime t) {
    // The end is exclusive, so of two adjoining intervals only the later one holds at the shared
    // instant.
    return std::any_of(intervals.begin(), intervals.end(),
                       [t](const OverlayInterval& interval) { return interval.start <= t && t < interval.end; });
}

std::optional<PreparedOverlayItem> overlay_prepare_item(const OverlayItem& item, std::uint32_t frame_width,
                                                        std::uint32_t frame_height) {
    // Two 32-bit sizes times 4 can need 66 bits; a wrapped product would let a short pixel buffer
    // through.
    const unsigned __int128 needed = static_cast<unsigned __int128>(item.width) * item.height * 4;
    if (item.pixels.size() < needed || item.intervals.empty()) {
        return std::nullopt;
    }
    const auto ux = static_cast<std::uint32_t>(item.x);
    const auto uy = static_cast<std::uint32_t>(item.y);
    const std::uint32_t bx = ux & 1u;
    const std::uint32_t by = uy & 1u;
    PreparedOverlayItem out;
    // The origin snaps down to an even pixel and bx, by remember the shift: x = 5 gives x0 = 4 and
    // bx = 1, so the picture starts in patch column 1.
    out.x0 = ux & ~1u;
    out.y0 = uy & ~1u;
    const auto room = [](std::uint32_t size, std::uint32_t at) -> std::int64_t {
        return std::max<std::int64_t>(0, static_cast<std::int64_t>(size) - at);
    };
    // Size plus shift, rounded up to even: width 4 with shift 1 occupies 5 columns and is padded
    // to 6.
    const auto padded = [](std::uint32_t size, std::uint32_t shift) -> std::int64_t {
        return (static_cast<std::int64_t>(size) + shift + 1) / 2 * 2;
    };
    // Clips the patch to what the frame has left. With even frame sizes both operands are even, so
    // the patch consists of whole 2x2 blocks.
    out.pw = static_cast<std::uint32_t>(std::min(room(frame_width, out.x0), padded(item.width, bx)));
    out.ph = static_cast<std::uint32_t>(std::min(room(frame_height, out.y0), padded(item.height, by)));
    if (out.pw == 0 || out.ph == 0) {
        return std::nullopt;
    }
    const std::size_t pw = out.pw;
    out.luma.assign(pw * out.ph, 0);
    out.alpha.assign(pw * out.ph, 0);
    // Cb and Cr are interleaved, so a chroma row is pw bytes long, but there are half as many
    // rows. chroma_alpha holds one weight per pair.
    out.chroma.assign(pw * out.ph / 2, 0);
    out.chroma_alpha.assign((pw / 2) * (out.ph / 2), 0);

    for (std::size_t block_y = 0; block_y < out.ph / 2; ++block_y) {
        for (std::size_t block_x = 0; block_x < pw / 2; ++block_x) {
            std::uint32_t alpha_sum = 0;
            std::uint32_t cb_sum = 0;
            std::uint32_t cr_sum = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                // k walks the block as (0,0), (1,0), (0,1), (1,1).
                const std::size_t px = 2 * block_x + (k & 1);
                const std::size_t py = 2 * block_y + (k >> 1);
                Yuv pixel;
                // The >= tests must precede the unsigned subtractions, which would wrap. Positions
                // outside the picture keep the transparent default.
                if (px >= bx && py >= by && px - bx < item.width && py - by < item.height) {
                    pixel = pixel_to_yuv(&item.pixels[((py - by) * item.width + (px - bx)) * 4]);
                }
                out.luma[py * pw + px] = pixel.y;
                out.alpha[py * pw + px] = pixel.a;
                alpha_sum += pixel.a;
                // Weighting by alpha keeps transparent pixels from tinting the average. One opaque
                // pixel with cb 100 beside three transparent ones yields chroma 100 at weight (255
                // + 2) / 4 = 64.
                cb_sum += static_cast<std::uint32_t>(pixel.cb) * pixel.a;
                cr_sum += static_cast<std::uint32_t>(pixel.cr) * pixel.a;
            }
            if (alpha_sum > 0) {
                out.chroma[block_y * pw + 2 * block_x] =
                    static_cast<std::uint8_t>((cb_sum + alpha_sum / 2) / alpha_sum);
                out.chroma[block_y * pw + 2 * block_x + 1] =
                    static_cast<std::uint8_t>((cr_sum + alpha_sum / 2) / alpha_sum);
                out.chroma_alpha[block_y * (pw / 2) + block_x] = static_cast<std::uint8_t>((alpha_sum + 2) / 4);
            }
        }
    }
    out.intervals = item.intervals;
    return out;
}

void overlay_draw(std::span<const PreparedOverlayItem> items, const Nv12Planes& planes, OverlayTime t) {
    const std::uint64_t plane_right = static_cast<std::uint64_t>(planes.origin_x) + planes.width;
    const std::uint64_t plane_bottom = static_cast<std::uint64_t>(planes.origin_y) + planes.height;
    for (const PreparedOverlayItem& item : items) {
        if (!overlay_item_active(item.intervals, t)) {
            continue;
        }
        // Item and plane origins are both in frame coordinates, so the planes may cover just part
        // of the frame. The overlap is computed in 64 bits to keep the sums from wrapping.
        const std::uint64_t begin = std::max(item.x0, planes.origin_x);
        const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(item.x0) + item.pw, plane_right);
        if (begin >= end) {
            continue;
        }
        const std::size_t pw = item.pw;
        for (std::size_t i = 0; i < item.ph; ++i) {
            const std::uint64_t row = static_cast<std::uint64_t>(item.y0) + i;
            if (row < planes.origin_y || row >= plane_bottom) {
                continue;
            }
            const std::uint64_t luma_row = (row - planes.origin_y) * static_cast<std::uint64_t>(planes.luma_pitch);
            for (std::uint64_t column = begin; column < end; ++column) {
                const std::size_t at = luma_row + (column - planes.origin_x);
                if (at >= planes.luma.size()) {
                    break;
                }
                const std::size_t patch = i * pw + (column - item.x0);
                planes.luma[at] = mix(planes.luma[at], item.luma[patch], item.alpha[patch]);
            }
            // y0 is even, so even patch rows are the ones that open a new chroma row.
            if (i % 2 != 0) {
                continue;
            }
            const std::uint64_t chroma_row =
                ((row - planes.origin_y) / 2) * static_cast<std::uint64_t>(planes.chroma_pitch);
            // Rounds up to an even column so that `at` lands on a Cb byte when the plane origin is
            // even; 5 becomes 6.
            for (std::uint64_t column = (begin + 1) & ~std::uint64_t{1}; column < end; column += 2) {
                const std::size_t at = chroma_row + (column - planes.origin_x);
                if (at + 1 >= planes.chroma.size()) {
                    break;
                }
                // Two bytes per two pixels make the chroma byte offset equal to the luma column:
                // offset 6 uses bytes 6 and 7 with weight entry 3.
                const std::size_t offset = column - item.x0;
                const std::uint32_t weight = item.chroma_alpha[(i / 2) * (pw / 2) + offset / 2];
                const std::size_t patch = (i / 2) * pw + offset;
                planes.chroma[at] = mix(planes.chroma[at], item.chroma[patch], weight);
                planes.chroma[at + 1] = mix(planes.chroma[at + 1], item.chroma[patch + 1], weight);
            }
        }
    }
}

std::optional<OverlayCompositor> overlay_staging(std::span<const OverlayItem> items, std::uint32_t frame_width,
                                                 std::uint32_t frame_height) {
    OverlayCompositor compositor;
    compositor.frame_width = frame_width;
    compositor.frame_height = frame_height;
    for (const OverlayItem& item : items) {
        if (auto prepared = overlay_prepare_item(item, frame_width, frame_height)) {
            compositor.items.push_back(std::move(*prepared));
        }
    }
    // Items refused during preparation are dropped silently; the caller gets nullopt when none
    // remain.
    if (compositor.items.empty()) {
        return std::nullopt;
    }
    std::uint64_t left = UINT64_MAX;
    std::uint64_t top = UINT64_MAX;
    std::uint64_t right = 0;
    std::uint64_t bottom = 0;
    for (const PreparedOverlayItem& item : compositor.items) {
        left = std::min<std::uint64_t>(left, item.x0);
        top = std::min<std::uint64_t>(top, item.y0);
        right = std::max<std::uint64_t>(right, static_cast<std::uint64_t>(item.x0) + item.pw);
        bottom = std::max<std::uint64_t>(bottom, static_cast<std::uint64_t>(item.y0) + item.ph);
    }
    compositor.left = static_cast<std::uint32_t>(left);
    compositor.top = static_cast<std::uint32_t>(top);
    compositor.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(frame_width, right) - left);
    compositor.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(frame_height, bottom) - top);
    return compositor;
}

Result<void> overlay_blend(const OverlayCompositor& compositor, const Nv12Frame& frame, OverlayTime t) {
    const bool any =
        std::any_of(compositor.items.begin(), compositor.items.end(),
                    [t](const PreparedOverlayItem& item) { return overlay_item_active(item.intervals, t); });
    // With no active item the call succeeds before the frame's pitches or buffers are looked at.
    if (!any) {
        return {};
    }
    // overlay_draw casts the pitches to unsigned, so they must be positive by then.
    if (frame.luma_pitch <= 0 || frame.chroma_pitch <= 0) {
        return ErrorReport("bottom-up frame");
    }
    const std::uint64_t width = compositor.frame_width;
    const std::uint64_t height = compositor.frame_height;
    const auto plane_bytes = [width](std::int64_t pitch, std::uint64_t rows) -> std::uint64_t {
        // The last row needs only its visible bytes: pitch 2048, width 1920 and 1080 rows require
        // 2048 * 1079 + 1920 bytes. The zero case keeps rows - 1 from wrapping.
        return rows == 0 ? 0 : static_cast<std::uint64_t>(pitch) * (rows - 1) + width;
    };
    if (frame.luma == nullptr || frame.chroma == nullptr || frame.luma_size < plane_bytes(frame.luma_pitch, height) ||
        frame.chroma_size < plane_bytes(frame.chroma_pitch, height / 2)) {
        return ErrorReport("short frame buffer");
    }
    Nv12Planes planes;
    planes.luma = {frame.luma, frame.luma_size};
    planes.chroma = {frame.chroma, frame.chroma_size};
    planes.luma_pitch = frame.luma_pitch;
    planes.chroma_pitch = frame.chroma_pitch;
    planes.width = compositor.frame_width;
    planes.height = compositor.frame_height;
    overlay_draw(compositor.items, planes, t);
    return {};
}

}  // namespace galvony::editor
