#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace galvony::editor::testing {

struct ClipRecipe {
    std::string video = "testsrc=size=320x240:rate=30";  // a lavfi source, without its duration
    double seconds = 2.0;
    std::vector<double> tones = {};        // one sound track per tone (Hz); 0 is silence
    std::vector<std::string> layout = {};  // track names of the layout box; empty: no box
    bool video_first = true;
    std::string pixel_format = "yuv420p";  // yuv444p allows an odd width
    std::string bitrate = {};              // the video's mean bitrate ("8M"); empty: the encoder's choice
    std::string video_filter = {};         // applied to the source first ("noise=alls=60:allf=t")
    // The matrix and range the pictures are written in, and the matrix the file names: the recorder's BT.709
    // limited range by default; phones and webcams write BT.601 ("bt601", "smpte170m"), full range ("pc"),
    // or name none ("").
    std::string matrix = "bt709";
    std::string range = "tv";
    std::string tag = "bt709";
    double video_delay = 0;  // seconds from the start of the clip (and its sound) to the first picture
    // The video encoder: other cameras write MPEG-4 Visual ("mpeg4") or HEVC ("libx265").
    std::string codec = "libx264";
};

// Writes an MP4 of the recipe's video and AAC sound with ffmpeg; false (with the reason in `error`) when it fails.
bool make_clip(const std::filesystem::path& path, const ClipRecipe& recipe, std::string* error = nullptr);

// Ten seconds of small pictures and three sounding tracks (game, mic, call): what make_long_clip repeats into a
// clip whose sound takes seconds to decode.
ClipRecipe three_track_recipe();

// The recipe's clip `loops` times over, repeated without encoding it again: minutes of clip in a second or two.
bool make_long_clip(const std::filesystem::path& path, const ClipRecipe& recipe, int loops,
                    std::string* error = nullptr);

// The recipe's clip joined to itself `pieces` times with ffmpeg's concat demuxer, without encoding it again. Each
// join drops a piece's sound priming and its last packet's padding from the length the headers state, not from
// the packets: the sound decodes past the stated length, about 30 ms a piece.
bool make_joined_clip(const std::filesystem::path& path, const ClipRecipe& recipe, int pieces,
                      std::string* error = nullptr);

}  // namespace galvony::editor::testing
