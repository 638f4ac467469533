#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace galvony::editor::testing {

struct ClipRecipe {
    std::string video = "testsrc=size=320x240:rate=30";  // a lavfi source, without its duration
    double seconds = 2.0;
    std::vector<double> tones = {};        // one sound track per tone (Hz); 0 is silence
    double beep_seconds = 0;               // above 0: each tone sounds this long from each whole second on
    int sample_rate = 48000;               // of the sound the tracks are written at
    double sound_seconds = 0;              // above 0: how long the sound runs, where it runs past the pictures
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
// join keeps the next piece's priming packet, squeezed in just before the piece's first one, while the stated length
// counts only the pieces' sound: the packets decode to more than it, 21 ms and a last packet's padding a join. Sound
// that runs past the pictures overlaps the next piece, which starts at the recipe's length: ffmpeg stamps the next
// piece's packets that lie behind the earlier piece's last one a tick after each other, past it.
bool make_joined_clip(const std::filesystem::path& path, const ClipRecipe& recipe, int pieces,
                      std::string* error = nullptr);

// The clip times of the beeps of a clip that make_joined_clip made of `pieces` of a recipe with beeps: each piece's
// beeps lie where its pictures show their whole seconds. Empty when the clip has no picture to read.
std::vector<double> joined_beep_times(const std::filesystem::path& clip, const ClipRecipe& recipe, int pieces);

// Where each loud burst of 16-bit sound at 48 kHz, `channels` values a frame, starts, in seconds: the first frame
// above a quarter of full scale after 40 ms without one.
std::vector<double> burst_starts(std::span<const std::int16_t> values, int channels);

// The index of the beep that lies farthest from its time; both lists hold at least one and are as long.
std::size_t farthest_beep(const std::vector<double>& beeps, const std::vector<double>& times);

}  // namespace galvony::editor::testing
