#pragma once

// PNG files made for tests a row at a time with libpng, so that a picture of any size costs no more than a row.

#include <cstdint>
#include <functional>
#include <string>

namespace galvony::testing {

// `row_of` gives each row, width x 3 bytes of RGB, or x 4 of RGBA with `alpha`.
std::string streamed_png(std::uint32_t width, std::uint32_t height, bool alpha, bool interlaced,
                         const std::function<const std::uint8_t*(std::uint32_t y)>& row_of, bool paeth = false);

// A picture whose left half is red and right half blue, every row alike: large sizes take little space.
// With `paeth`, every row is written through the costliest filter to undo, so that a decode takes its time.
std::string halves_png(std::uint32_t width, std::uint32_t height, bool alpha, bool interlaced, bool paeth = false);

}  // namespace galvony::testing
