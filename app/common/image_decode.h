#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "galvony/platform/error.h"

namespace galvony {

// Images larger than this on either side are refused before decoding.
inline constexpr std::uint32_t k_max_image_side = 16384;
// What decoding may hold, for one picture and for all those decoded at once together: a few kilobytes of
// download must not make us allocate a gigabyte. A picture of more pixels than this holds at four bytes each
// is refused, however it would be decoded.
inline constexpr std::uint64_t k_max_decoded_bytes = 128ull << 20;

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // width × 3 bytes a row, rows top to bottom, no padding
};

// Decodes downloaded image bytes (PNG, JPEG, GIF, BMP, ...) to RGB at `wanted_width` (at least 1,
// never more than the image's own width), keeping the aspect ratio; a pixel made smaller is the mean of the
// area it covers. Alpha is dropped. Waits while the decodes running at once hold the budget. A set `cancel` flag
// ends it with an error: before it begins, while it waits, and between the rows of a PNG (other formats are
// decoded by Qt's readers in one go, and hear it before and after).
Result<DecodedImage> decode_image_rgb(std::string_view bytes, std::uint32_t wanted_width,
                                      const std::atomic<bool>* cancel = nullptr);

}  // namespace galvony
