/*
 * Builds test clips by assembling ffmpeg command lines from a recipe, and measures where beeps
 * land in decoded sound. An encoded clip can be used as it is, or be repeated or joined by stream
 * copy into a longer one. The layout box is appended last, to the finished file, because each
 * ffmpeg run writes its output anew. For timing checks, one helper works out when a joined clip's
 * beeps are due, one finds the loud bursts in samples, and one picks the pair that differs most.
 */
#include "clip_maker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "galvony/core/mux.h"
#include "galvony/editor/media.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::editor::testing {

namespace {

bool run_ffmpeg(const std::vector<std::string>& argv, std::string* error) {
    const auto run = galvony::testing::run_process(argv);
    if (run.exit_code != 0 && error) {
        *error = "ffmpeg failed: " + run.err;
    }
    return run.exit_code == 0;
}

bool encode_clip(const std::filesystem::path& path, const ClipRecipe& recipe, std::string* error) {
    const std::string seconds = std::to_string(recipe.seconds);
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
    // This is an input option and applies to the next -i alone, so it has to stand before the
    // video source; the sound inputs keep starting at zero.
    if (recipe.video_delay > 0) {
        argv.insert(argv.end(), {"-itsoffset", std::to_string(recipe.video_delay)});
    }
    // The duration is tacked on as one more option, so recipe.video must already carry an option:
    // "testsrc=size=160x90:rate=10" becomes "testsrc=size=160x90:rate=10:duration=10.000000".
    argv.insert(argv.end(), {"-f", "lavfi", "-i", recipe.video + ":duration=" + seconds});
    const std::string rate = std::to_string(recipe.sample_rate);
    const std::string sound_seconds = recipe.sound_seconds > 0 ? std::to_string(recipe.sound_seconds) : seconds;
    for (double tone : recipe.tones) {
        std::string source = tone > 0 ? "sine=frequency=" + std::to_string(tone) + ":sample_rate=" + rate
                                      : "anullsrc=r=" + rate + ":cl=stereo";
        // With beep_seconds 0.1 the tone sounds from 0 to 0.1 s, from 1 to 1.1 s and so on. Its
        // amplitude of 0.5 peaks near 16384, above the 8192 that burst_starts looks for; the plain
        // sine source, at an eighth of full scale, stays below it.
        if (tone > 0 && recipe.beep_seconds > 0) {
            source = "aevalsrc='if(lt(mod(t\\,1)\\," + std::to_string(recipe.beep_seconds) + ")\\,0.5*sin(2*PI*" +
                     std::to_string(tone) + "*t)\\,0)':s=" + rate + ":c=stereo";
        }
        // These sources have no end of their own, so -t before -i is what stops them.
        argv.insert(argv.end(), {"-f", "lavfi", "-t", sound_seconds, "-i", source});
    }
    auto map_sound = [&] {
        for (std::size_t i = 0; i < recipe.tones.size(); ++i) {
            // Input 0 is the video, so tone i is input i + 1. The order of the -map options sets
            // the track order in the file.
            argv.insert(argv.end(), {"-map", std::to_string(i + 1) + ":a"});
        }
    };
    if (!recipe.video_first) {
        map_sound();
    }
    argv.insert(argv.end(), {"-map", "0:v"});
    if (recipe.video_first) {
        map_sound();
    }
    const std::string scale = "scale=out_color_matrix=" + recipe.matrix + ":out_range=" + recipe.range;
    // The scale comes last so that the recipe's own filter works on the source pictures and its
    // result is what gets converted to the matrix and range.
    argv.insert(argv.end(), {"-vf", recipe.video_filter.empty() ? scale : recipe.video_filter + "," + scale});
    // This only labels the stream and converts nothing, so the label can differ from the matrix
    // the pictures are really in.
    if (!recipe.tag.empty()) {
        argv.insert(argv.end(), {"-colorspace", recipe.tag, "-color_primaries", recipe.tag, "-color_trc", recipe.tag});
    }
    if (recipe.video_delay > 0) {
        // Pictures at their own times, the first one late, as an edit list says; not copies filling the gap.
        argv.insert(argv.end(), {"-fps_mode", "passthrough"});
    }
    argv.insert(argv.end(), {"-color_range", recipe.range, "-c:v", recipe.codec});
    if (recipe.codec == "libx264" || recipe.codec == "libx265") {
        argv.insert(argv.end(), {"-preset", "ultrafast"});
    }
    // No B-frames means that pictures are stored in the order they are shown, and a key frame
    // comes at least every 30 pictures.
    argv.insert(argv.end(),
                {"-pix_fmt", recipe.pixel_format, "-g", "30", "-bf", "0", "-c:a", "aac", "-ar", rate, "-ac", "2"});
    if (!recipe.bitrate.empty()) {
        argv.insert(argv.end(), {"-b:v", recipe.bitrate, "-maxrate", recipe.bitrate, "-bufsize", recipe.bitrate});
    }
    argv.push_back(path.string());
    return run_ffmpeg(argv, error);
}

bool append_layout(const std::filesystem::path& path, const ClipRecipe& recipe, std::string* error) {
    if (!recipe.layout.empty()) {
        std::string json = "{\"version\":1,\"tracks\":[";
        for (std::size_t i = 0; i < recipe.layout.size(); ++i) {
            // Names go in without JSON escaping, so they must hold no quotes or backslashes. Three
            // names give {"version":1,"tracks":["game","mic","call"]}.
            json += (i ? ",\"" : "\"") + recipe.layout[i] + "\"";
        }
        json += "]}";
        auto appended = core::mp4_append_uuid_box(
            path, core::k_layout_user_type, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
        if (!appended) {
            if (error) {
                *error = appended.error().text();
            }
            return false;
        }
    }
    return true;
}

}  // namespace

bool make_clip(const std::filesystem::path& path, const ClipRecipe& recipe, std::string* error) {
    return encode_clip(path, recipe, error) && append_layout(path, recipe, error);
}

ClipRecipe three_track_recipe() {
    return {.video = "testsrc=size=160x90:rate=10",
            .seconds = 10,
            .tones = {220, 440, 880},
            .layout = {"game", "mic", "call"}};
}

// -stream_loop counts the extra passes, so 6 loops pass 5 and 1 loop passes 0. `loops` must be at
// least 1, since ffmpeg takes -1 as endless.
bool make_long_clip(const std::filesystem::path& path, const ClipRecipe& recipe, int loops, std::string* error) {
    const auto once = path.parent_path() / (path.stem().string() + " once.mp4");
    if (!encode_clip(once, recipe, error)) {
        return false;
    }
    const bool looped =
        run_ffmpeg({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-stream_loop", std::to_string(loops - 1), "-i",
                    once.string(), "-map", "0", "-c", "copy", path.string()},
                   error);
    std::filesystem::remove(once);
    return looped && append_layout(path, recipe, error);
}

bool make_joined_clip(const std::filesystem::path& path, const ClipRecipe& recipe, int pieces, std::string* error) {
    const auto piece = path.parent_path() / (path.stem().string() + " piece.mp4");
    const auto list = path.parent_path() / (path.stem().string() + " pieces.txt");
    if (!encode_clip(piece, recipe, error)) {
        return false;
    }
    std::string names;
    // The concat list reads its names quoted as a shell reads them.
    for (int k = 0; k < pieces; ++k) {
        // The bare file name is enough because ffmpeg resolves it against the list's own folder,
        // where the piece also lies.
        names += "file " + galvony::testing::shell_quoted(piece.filename().string()) + "\n";
        // Without this line the next piece would start after the longest track. With 2 s of
        // pictures and 2.5 s of sound, it starts at 2 s rather than 2.5 s.
        if (recipe.sound_seconds > recipe.seconds) {
            names += "duration " + std::to_string(recipe.seconds) + "\n";
        }
    }
    galvony::testing::write_file(list, names);
    // The piece's name contains a space, which the concat demuxer refuses unless -safe is 0.
    const bool joined = run_ffmpeg({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "concat", "-safe", "0",
                                    "-i", list.string(), "-map", "0", "-c", "copy", path.string()},
                                   error);
    std::filesystem::remove(piece);
    std::filesystem::remove(list);
    return joined && append_layout(path, recipe, error);
}

std::vector<double> joined_beep_times(const std::filesystem::path& clip, const ClipRecipe& recipe, int pieces) {
    auto reader = media_open_clip(clip);
    if (!reader) {
        return {};
    }
    const auto first = media_read_sample(*reader, reader->video_stream);
    if (!first || !std::holds_alternative<MediaSample>(*first)) {
        return {};
    }
    // The pieces follow each other at their length, from the first picture on.
    const double start = std::chrono::duration<double>(std::get<MediaSample>(*first).time).count();
    std::vector<double> times;
    for (int piece = 0; piece < pieces; ++piece) {
        // With a start of 0, pieces of 2 s and 3 pieces, this gives 0, 1, 2, 3, 4 and 5. A length
        // of 2.5 s counts seconds 0, 1 and 2 in each piece.
        for (int second = 0; second < recipe.seconds; ++second) {
            times.push_back(start + piece * recipe.seconds + second);
        }
    }
    return times;
}

std::vector<double> burst_starts(std::span<const std::int16_t> values, int channels) {
    const auto per_frame = static_cast<std::size_t>(channels);
    std::vector<double> starts;
    std::optional<std::size_t> last_loud;
    // A trailing incomplete frame is left out: 5 values in 2 channels make two frames.
    for (std::size_t frame = 0; per_frame * (frame + 1) <= values.size(); ++frame) {
        const auto sounds = values.subspan(per_frame * frame, per_frame);
        if (std::none_of(sounds.begin(), sounds.end(),
                         [](std::int16_t value) { return std::abs(int{value}) >= 8192; })) {
            continue;
        }
        // The limit is 1920 frames, or 40 ms, counted from the last loud frame and not from the
        // burst's start. The quiet samples around a tone's zero crossings therefore don't split a
        // beep, however long it lasts.
        if (!last_loud || frame - *last_loud > 48000 * 4 / 100) {
            starts.push_back(static_cast<double>(frame) / 48000);
        }
        last_loud = frame;
    }
    return starts;
}

// Beeps at 0.02, 1.05 and 2.01 against times 0, 1 and 2 give index 1. The first of equal distances
// wins, and an empty list also gives 0, so callers must check for that before indexing.
std::size_t farthest_beep(const std::vector<double>& beeps, const std::vector<double>& times) {
    std::size_t farthest = 0;
    for (std::size_t k = 0; k < beeps.size() && k < times.size(); ++k) {
        if (std::abs(beeps[k] - times[k]) > std::abs(beeps[farthest] - times[farthest])) {
            farthest = k;
        }
    }
    return farthest;
}

}  // namespace galvony::editor::testing
