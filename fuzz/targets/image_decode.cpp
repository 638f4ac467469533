// Downloaded image bytes (Discord avatars, the pictures of Medal uploads) as the decoder sees them.
// The first byte picks the width asked for; whatever decodes must be a picture of that width or less,
// within the size limits, with exactly three bytes for each of its pixels.

#include "image_decode.h"

#include "fuzz_support.h"

int fuzz_image_decode(const std::uint8_t* data, std::size_t size) {
    using namespace galvony;
    if (size == 0) {
        return 0;
    }
    // The sizes the program asks for lie between an avatar's few pixels and a thumbnail's 320.
    const std::uint32_t wanted = 1 + std::uint32_t{data[0]} * 2;
    auto image = decode_image_rgb(fuzz_text(data + 1, size - 1), wanted);
    if (!image) {
        return 0;
    }
    FUZZ_CHECK(image->width >= 1 && image->width <= wanted);
    FUZZ_CHECK(image->height >= 1 && image->height <= k_max_image_side);
    FUZZ_CHECK(image->rgb.size() == std::size_t{image->width} * image->height * 3);
    return 0;
}
