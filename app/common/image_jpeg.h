#pragma once

#include <cstdint>
#include <string_view>

namespace galvony {

// The bytes libjpeg holds for every coefficient of the picture when it cannot decode it a scan at a time: a
// progressive JPEG, or one whose first scan lacks some of its components. 0 for one decoded as it is read, and
// for bytes that are no JPEG (the decoder refuses those before holding anything).
std::uint64_t jpeg_coefficient_bytes(std::string_view bytes);

}  // namespace galvony
