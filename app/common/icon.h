#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace galvony {

// The sizes the program's icon is offered in (window, tray, launcher entry).
inline constexpr std::array<std::uint32_t, 7> k_app_icon_sizes = {16, 20, 24, 32, 48, 64, 256};

// The program's icon, an eight-petalled flower, painted at `size` × `size` pixels: rows top to
// bottom, each pixel red, green, blue, alpha with straight alpha. Size 0 gives no pixels.
std::vector<std::uint8_t> app_icon_rgba(std::uint32_t size);

}  // namespace galvony
