/*
 * Reads back the first picture of a video file and measures how far two such pictures differ in
 * colour. One path runs ffmpeg and takes raw RGB bytes from its standard output; the other decodes
 * with the editor's reader and reports the frame's colour tags. Failures come back as ordinary
 * values, an empty picture or a message, so a test's comparison fails on them.
 */
#include "pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <variant>

#include "galvony/editor/media.h"
#include "galvony/testing/process.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace galvony::editor::testing {

std::vector<std::uint8_t> shown_rgb(const std::filesystem::path& file, const std::string& matrix,
                                    const std::string& range) {
    const auto run = galvony::testing::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(),
                                                    "-frames:v", "1", "-vf",
                                                    "scale=in_color_matrix=" + matrix + ":in_range=" + range +
                                                        ":flags=bilinear+accurate_rnd+full_chroma_int,format=rgb24",
                                                    "-f", "rawvideo", "-"});
    // An empty result counts as a difference of 255 in colour_difference, even against another
    // empty one, so a failed run cannot pass as a match.
    if (run.exit_code != 0) {
        return {};
    }
    return std::vector<std::uint8_t>(run.out.begin(), run.out.end());
}

double colour_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::uint32_t width) {
    const std::size_t row = std::size_t{width} * 3;
    if (a.size() != b.size() || a.empty() || width == 0 || a.size() % row != 0) {
        return 255.0;
    }
    constexpr std::size_t k_block = 8;
    const std::size_t height = a.size() / row;
    double sums[3] = {};
    std::size_t blocks = 0;
    for (std::size_t top = 0; top < height; top += k_block) {
        for (std::size_t left = 0; left < width; left += k_block) {
            long long block[3] = {};
            std::size_t pixels = 0;
            for (std::size_t y = top; y < std::min(top + k_block, height); ++y) {
                for (std::size_t x = left; x < std::min<std::size_t>(left + k_block, width); ++x) {
                    for (std::size_t c = 0; c < 3; ++c) {
                        const std::size_t at = y * row + x * 3 + c;
                        // The differences keep their sign so that opposite errors cancel within a
                        // block: +10 and -10 add up to 0, while a shift of 5 in every pixel stays
                        // 5.
                        block[c] += int{a[at]} - int{b[at]};
                    }
                    ++pixels;
                }
            }
            for (std::size_t c = 0; c < 3; ++c) {
                // Blocks at the right and bottom edges can be smaller, so each is divided by its
                // own pixel count; every block then weighs the same.
                sums[c] += std::abs(static_cast<double>(block[c]) / static_cast<double>(pixels));
            }
            ++blocks;
        }
    }
    return *std::max_element(std::begin(sums), std::end(sums)) / static_cast<double>(blocks);
}

std::string picture_tags(const std::filesystem::path& file) {
    auto reader = media_open_clip(file);
    if (!reader) {
        return reader.error().text();
    }
    auto read = media_read_sample(*reader, k_first_video_stream);
    if (!read || !std::holds_alternative<MediaSample>(*read)) {
        return "no picture";
    }
    const AVFrame* frame = std::get<MediaSample>(*read).frame();
    return std::string(av_color_space_name(frame->colorspace)) + " " + av_color_range_name(frame->color_range);
}

}  // namespace galvony::editor::testing
