#include "pictures.h"

#include <algorithm>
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
    if (run.exit_code != 0) {
        return {};
    }
    return std::vector<std::uint8_t>(run.out.begin(), run.out.end());
}

double colour_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) {
        return 255.0;
    }
    double sums[3] = {};
    for (std::size_t i = 0; i < a.size(); ++i) {
        sums[i % 3] += std::abs(int{a[i]} - int{b[i]});
    }
    return *std::max_element(std::begin(sums), std::end(sums)) / static_cast<double>(a.size() / 3);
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
