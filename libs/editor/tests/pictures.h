#pragma once

// What a player shows of a file's pictures, read back with ffmpeg and with the editor's own reader.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace galvony::editor::testing {

// The first picture's red, green and blue as ffmpeg shows it: the file's own tags honoured ("auto"), or read
// with the matrix ("bt601", "bt709") and range ("tv", "pc") given. Empty when ffmpeg fails.
std::vector<std::uint8_t> shown_rgb(const std::filesystem::path& file, const std::string& matrix = "auto",
                                    const std::string& range = "auto");

// How far the colours of two pictures of `width` pixels a row lie apart: the largest of the three channels'
// mean absolute difference between the pictures' 8 x 8 blocks, each taken as its mean colour, so that how
// a converter spreads the half-size chroma across a sharp edge does not count, and a shifted colour does.
// 255 for pictures of different sizes or none.
double colour_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::uint32_t width);

// The matrix and range the first picture of a file is tagged with, as its decoder reports them ("bt709 tv").
std::string picture_tags(const std::filesystem::path& file);

}  // namespace galvony::editor::testing
