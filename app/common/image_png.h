#pragma once

#include <cstdint>
#include <string_view>

#include "image_decode.h"

namespace galvony {

// True when the bytes start with the PNG signature.
bool is_png(std::string_view bytes);

// Decodes a PNG to RGB at the wanted width as decode_image_rgb does. Rows are made smaller as they are read, so
// a picture of any allowed size holds little more than one of its rows; only an interlaced one, whose rows come
// whole at the last pass, is held whole meanwhile. A set `cancel` flag is heard between rows, of every pass.
Result<DecodedImage> decode_png_rgb(std::string_view bytes, std::uint32_t wanted_width,
                                    const std::atomic<bool>* cancel = nullptr);

}  // namespace galvony
