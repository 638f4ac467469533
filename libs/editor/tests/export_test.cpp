// Exports of short generated clips, read back with ffprobe and ffmpeg; the sound mixing and the progress
// rules as tables.
#include "galvony/editor/export.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "clip_maker.h"
#include "data_limit.h"
#include "galvony/core/aac.h"
#include "galvony/editor/player.h"
#include "galvony/platform/thread_priority.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "mp4_edits.h"
#include "pictures.h"
#include "recording_sink.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;
using galvony::testing::run_process;
using galvony::testing::TempDir;
using testing::ClipRecipe;
using testing::colour_difference;
using testing::make_clip;
using testing::picture_tags;
using testing::shown_rgb;

double seconds_of(Duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string probe(const std::filesystem::path& file, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file.string());
    const auto run = run_process(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

// One line per stream: its type and codec.
std::string stream_list(const std::filesystem::path& file) {
    return probe(file, {"-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0"});
}

int video_frames(const std::filesystem::path& file) {
    return std::stoi(probe(
        file, {"-select_streams", "v:0", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0"}));
}

std::string video_size(const std::filesystem::path& file) {
    std::string size =
        probe(file, {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0"});
    return size.substr(0, size.find_last_not_of('\n') + 1);
}

double audio_duration(const std::filesystem::path& file, int stream) {
    return std::stod(probe(file, {"-select_streams", "a:" + std::to_string(stream), "-show_entries", "stream=duration",
                                  "-of", "csv=p=0"}));
}

// The luma plane of the frame at `seconds` of the file.
std::string luma_at(const std::filesystem::path& file, double seconds) {
    const auto run = run_process({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(seconds), "-i",
                                  file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

bool folder_holds_only(const std::filesystem::path& folder, std::vector<std::string> names) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    return found == names;
}

class ExportTest : public ::testing::Test {
protected:
    std::filesystem::path make(const std::string& name, const ClipRecipe& recipe) {
        const auto path = dir_.path() / name;
        std::string error;
        EXPECT_TRUE(make_clip(path, recipe, &error)) << error;
        return path;
    }

    TempDir dir_;
};

ClipRecipe three_sources() {
    ClipRecipe recipe;
    recipe.seconds = 2.0;
    recipe.tones = {220, 440, 880, 1320};
    recipe.layout = {"mix", "game", "mic", "call"};
    return recipe;
}

TEST_F(ExportTest, MixedSelectionOfAClip) {
    const auto clip = make("clip.mp4", three_sources());
    const auto out = dir_.path() / "clip edit.mp4";
    std::vector<double> fractions;
    ExportOptions options;
    options.start = 500ms;
    options.end = 1500ms;
    options.track_gains = {0.0f, 0.0f, 0.0f};  // every track muted: still one silent track
    const auto result = export_selection(clip, out, options, [&](double f) {
        fractions.push_back(f);
        return true;
    });
    ASSERT_TRUE(result) << result.error().report.text();
    EXPECT_EQ(stream_list(out), "h264,video\naac,audio\n");
    EXPECT_EQ(video_frames(out), 30);
    EXPECT_EQ(video_size(out), "320,240");
    EXPECT_NEAR(audio_duration(out, 0), 1.0, 0.05);
    EXPECT_EQ(galvony::testing::read_file(out).find("GalvonyLayout"), std::string::npos);
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_TRUE(folder_holds_only(dir_.path(), {"clip.mp4", "clip edit.mp4"}));
}

TEST_F(ExportTest, SeparateTracksCarryTheirLayout) {
    const auto clip = make("clip.mp4", three_sources());
    const auto out = dir_.path() / "out.mp4";
    ExportOptions options;
    options.start = 0s;
    options.end = 10s;  // past the clip: cut to its length
    options.separate_tracks = true;
    options.track_gains = {0.0f, 0.5f};
    const auto result = export_selection(clip, out, options, export_silent_progress());
    ASSERT_TRUE(result) << result.error().report.text();
    EXPECT_EQ(stream_list(out), "h264,video\naac,audio\naac,audio\naac,audio\n");
    EXPECT_EQ(video_frames(out), 60);
    const std::string bytes = galvony::testing::read_file(out);
    const std::string json = "{\"version\":1,\"tracks\":[\"game\",\"mic\",\"call\"]}";
    const char header[8] = {0, 0, 0, static_cast<char>(json.size() + 24), 'u', 'u', 'i', 'd'};
    EXPECT_EQ(bytes.substr(bytes.size() - json.size() - 24, 8), std::string(header, 8));
    EXPECT_EQ(bytes.substr(bytes.size() - json.size() - 16, 13), "GalvonyLayout");
    EXPECT_EQ(bytes.substr(bytes.size() - json.size()), json);
}

TEST_F(ExportTest, OddSizeWithoutSound) {
    ClipRecipe recipe;
    recipe.video = "testsrc=size=161x91:rate=25";
    recipe.seconds = 1.0;
    recipe.pixel_format = "yuv444p";
    const auto clip = make("odd.mp4", recipe);
    const auto out = dir_.path() / "odd edit.mp4";
    ExportOptions options;
    options.end = 1s;
    options.separate_tracks = true;
    const auto result = export_selection(clip, out, options, export_silent_progress());
    ASSERT_TRUE(result) << result.error().report.text();
    EXPECT_EQ(stream_list(out), "h264,video\n");
    EXPECT_EQ(video_size(out), "160,90");
    EXPECT_EQ(video_frames(out), 25);
    const std::string bytes = galvony::testing::read_file(out);
    EXPECT_EQ(bytes.find("GalvonyLayout"), std::string::npos);
}

TEST_F(ExportTest, OverlayDrawnWhileActive) {
    ClipRecipe recipe;
    recipe.video = "color=c=black:size=320x240:rate=30";
    recipe.seconds = 2.0;
    const auto clip = make("black.mp4", recipe);
    const auto out = dir_.path() / "overlay.mp4";
    OverlayItem item;
    item.x = 64;
    item.y = 32;
    item.width = 64;
    item.height = 48;
    item.pixels.assign(64 * 48 * 4, 255);
    item.intervals = {{1s, 2s}};
    ExportOptions options;
    options.start = 500ms;
    options.end = 2s;
    options.overlay = std::vector{item};
    const auto result = export_selection(clip, out, options, export_silent_progress());
    ASSERT_TRUE(result) << result.error().report.text();
    // The overlay follows clip time: off for the first half second of the export, then on.
    const std::string before = luma_at(out, 0.2);
    const std::string during = luma_at(out, 1.0);
    ASSERT_EQ(before.size(), 320u * 240u);
    ASSERT_EQ(during.size(), 320u * 240u);
    const auto at = [](const std::string& plane, int x, int y) {
        return static_cast<unsigned char>(plane[y * 320 + x]);
    };
    EXPECT_LT(at(before, 96, 56), 40);
    EXPECT_GT(at(during, 96, 56), 200);
    EXPECT_LT(at(during, 200, 150), 40);
    EXPECT_LT(at(during, 60, 56), 40);
}

TEST_F(ExportTest, FailuresLeaveNoFile) {
    ClipRecipe recipe;
    recipe.seconds = 1.0;
    recipe.tones = {440};
    const auto clip = make("clip.mp4", recipe);
    const auto out = dir_.path() / "out.mp4";

    ExportOptions empty;
    empty.start = 1s;
    empty.end = 1s;
    auto result = export_selection(clip, out, empty, export_silent_progress());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report.text(), "empty selection");
    EXPECT_FALSE(result.error().cancelled);

    // A selection that starts after the clip has ended holds nothing to export.
    ExportOptions late;
    late.start = 1500ms;
    late.end = 3s;
    result = export_selection(clip, out, late, export_silent_progress());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report.text(), "the selection starts after the end of the clip");
    EXPECT_FALSE(result.error().cancelled);

    ExportOptions options;
    options.end = 1s;
    // Cancelled between frames, once the part file exists.
    int frames = 0;
    result = export_selection(clip, out, options, [&](double fraction) { return fraction == 0 || ++frames < 3; });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().cancelled);
    EXPECT_EQ(result.error().report.text(), "export cancelled");
    EXPECT_EQ(frames, 3);

    result = export_selection(dir_.path() / "missing.mp4", out, options, export_silent_progress());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().cancelled);

    result = export_selection(clip, dir_.path() / "no such folder" / "out.mp4", options, export_silent_progress());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report.messages().front(), "cannot create the output file");
    EXPECT_TRUE(folder_holds_only(dir_.path(), {"clip.mp4"}));

    // A file that takes the name while the frames are written is never replaced.
    bool taken = false;
    result = export_selection(clip, out, options, [&](double fraction) {
        if (fraction > 0 && !std::exchange(taken, true)) {
            galvony::testing::write_file(out, "precious");
        }
        return true;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report.messages().front(), "cannot finish the exported file");
    EXPECT_EQ(galvony::testing::read_file(out), "precious");
    EXPECT_TRUE(folder_holds_only(dir_.path(), {"clip.mp4", "out.mp4"}));
}

// A name already taken is refused before a single frame is encoded, whatever holds it.
TEST_F(ExportTest, ATakenNameIsRefusedBeforeEncoding) {
    ClipRecipe recipe;
    recipe.seconds = 1.0;
    recipe.tones = {440};
    const auto clip = make("clip.mp4", recipe);
    const auto file = dir_.path() / "file.mp4";
    galvony::testing::write_file(file, "precious");
    const auto folder = dir_.path() / "folder.mp4";
    std::filesystem::create_directory(folder);
    const auto dangling = dir_.path() / "dangling.mp4";
    std::filesystem::create_symlink(dir_.path() / "nowhere", dangling);
    for (const auto& taken : {file, folder, dangling}) {
        ExportOptions options;
        options.end = 1s;
        int reports = 0;
        const auto result = export_selection(clip, taken, options, [&](double) {
            ++reports;
            return true;
        });
        ASSERT_FALSE(result) << taken;
        EXPECT_FALSE(result.error().cancelled);
        const std::string refusal = "cannot create the output file: " + taken.string() + " already exists";
        EXPECT_EQ(result.error().report.text(), refusal);
        EXPECT_EQ(reports, 0) << taken;
        // The pipeline refuses it too, for callers that bring their own decoded sound.
        const auto run = export_run(clip, taken, options, {}, export_silent_progress());
        ASSERT_FALSE(run) << taken;
        EXPECT_EQ(run.error().report.text(), refusal);
    }
    EXPECT_EQ(galvony::testing::read_file(file), "precious");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(folder_holds_only(dir_.path(), {"clip.mp4", "file.mp4", "folder.mp4", "dangling.mp4"}));
}

// A sample size no reader takes cuts the clip's sample table short there: the pictures the table promised
// after it never come, and an export through them says so instead of holding the last picture in silence.
TEST_F(ExportTest, PicturesACutTableNeverGaveAreDamage) {
    ClipRecipe recipe;
    recipe.seconds = 4.0;
    recipe.tones = {440};
    const auto clip = make("clip.mp4", recipe);
    const auto cut = dir_.path() / "cut.mp4";
    ASSERT_TRUE(testing::with_sample_size(clip, 0, 60, 0x7FFFFFF0, cut));  // the video's 61st picture, at 2 s

    struct Case {
        const char* name;
        std::filesystem::path clip;
        Duration start;
        Duration end;
        std::size_t frames;
        std::uint64_t damaged;
    } cases[] = {
        {"whole clip", clip, 0s, 4s, 120, 0},
        {"through the cut", cut, 0s, 4s, 60, 60},
        {"from after the cut", cut, 3s, 4s, 1, 60},
        {"before the cut", cut, 500ms, 1500ms, 30, 0},
    };
    for (const Case& c : cases) {
        const auto out = dir_.path() / "out.mp4";
        std::filesystem::remove(out);
        ExportSummary summary;
        ExportOptions options;
        options.start = c.start;
        options.end = c.end;
        options.summary = &summary;
        const auto result = export_selection(c.clip, out, options, export_silent_progress());
        ASSERT_TRUE(result) << c.name << ": " << result.error().report.text();
        EXPECT_EQ(summary.video_frames, c.frames) << c.name;
        EXPECT_EQ(summary.damaged, c.damaged) << c.name;
        EXPECT_EQ(summary.sound_damaged, 0u) << c.name;
        EXPECT_EQ(video_frames(out), static_cast<int>(c.frames)) << c.name;
    }
}

// Clips from phones, webcams and older programs beside the recorder's own: whatever matrix and range a clip
// is in, its export (tagged as the encoder writes) and its preview show the colours a player shows of it.
TEST_F(ExportTest, ColoursStayAsAPlayerShowsThem) {
    struct Case {
        const char* name;
        std::string size;
        std::string matrix;  // what the pixels are in
        std::string range;
        std::string tag;  // what the file says; empty for nothing
        std::string pixel_format;
    } cases[] = {
        {"phone, tagged BT.601", "1280x720", "bt601", "tv", "smpte170m", "yuv420p"},
        {"older clip, SD without tags", "852x480", "bt601", "tv", "", "yuv420p"},
        {"webcam, SD full range without tags", "640x480", "bt601", "pc", "", "yuvj420p"},
        {"the recorder's form, BT.709", "1280x720", "bt709", "tv", "bt709", "yuv420p"},
        {"HD without tags", "1280x720", "bt709", "tv", "", "yuv420p"},
    };
    for (const Case& c : cases) {
        ClipRecipe recipe;
        recipe.video = "smptehdbars=size=" + c.size + ":rate=10";
        recipe.seconds = 0.2;
        recipe.matrix = c.matrix;
        recipe.range = c.range;
        recipe.tag = c.tag;
        recipe.pixel_format = c.pixel_format;
        const auto clip = make("clip.mp4", recipe);
        const auto seen = shown_rgb(clip, c.matrix, c.range);
        ASSERT_FALSE(seen.empty()) << c.name;
        const auto width = static_cast<std::uint32_t>(std::stoul(c.size));

        auto sink = std::make_shared<testing::RecordingSink>();
        auto player = player_open(clip, sink);
        ASSERT_TRUE(player) << c.name << ": " << player.error().text();
        ASSERT_TRUE(sink->wait_shown(1)) << c.name;
        player->reset();
        // A picture read with the other matrix lies 4 to 5 apart here, one read right within 1.2.
        EXPECT_LT(colour_difference(sink->first_rgb(), seen, width), 2.5) << c.name;

        const auto out = dir_.path() / "out.mp4";
        std::filesystem::remove(out);
        ExportOptions options;
        options.end = 1s;
        // On a thread of its own, as the editor runs it: an export leaves its thread at its lowered priority.
        std::optional<ExportResult> result;
        std::thread([&] { result = export_selection(clip, out, options, export_silent_progress()); }).join();
        ASSERT_TRUE(*result) << c.name << ": " << result->error().report.text();
        EXPECT_EQ(picture_tags(out), "bt709 tv") << c.name;
        EXPECT_LT(colour_difference(shown_rgb(out), seen, width), 2.5) << c.name;
    }
}

// Where the pictures end: a frame whose time plus half a frame interval reaches the out point is past it, so
// an out point set a little past a frame (the page's float seconds, a mouse that moves 9 ms a pixel) never
// adds a sliver of a frame. The start keeps a millisecond's slack: a frame that close after it is due at it.
// The last frame lasts to the end of the selection.
TEST_F(ExportTest, AnEndJustPastAFrameLeavesThatFrameOut) {
    ClipRecipe recipe;
    recipe.video = "testsrc=size=160x120:rate=30";
    recipe.seconds = 3.0;
    recipe.tones = {440};
    const auto clip = make("clip.mp4", recipe);
    struct Case {
        Duration start;
        Duration end;
        int frames;
    } cases[] = {
        // 30 frames a second: the frame at 2.0 s and half a frame reach 2.0167 s.
        {0s, 999ms, 30},     {0s, 1s, 30},     {0s, 1001ms, 30}, {0s, 1010ms, 30}, {499ms, 1001ms, 15}, {1s, 2s, 30},
        {1s, 2001500us, 30}, {1s, 2003ms, 30}, {1s, 2016ms, 30}, {1s, 2017ms, 31}, {1s, 2020ms, 31},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(seconds_of(c.start)) + " to " + std::to_string(seconds_of(c.end));
        const auto out = dir_.path() / "out.mp4";
        std::filesystem::remove(out);
        ExportOptions options;
        options.start = c.start;
        options.end = c.end;
        const auto result = export_selection(clip, out, options, export_silent_progress());
        ASSERT_TRUE(result) << name << ": " << result.error().report.text();
        // One packet a frame; the picture ends, as a player presents it, with the latest packet's time and duration.
        int frames = 0;
        double end = 0;
        std::istringstream packets(
            probe(out, {"-select_streams", "v:0", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0"}));
        for (std::string line; std::getline(packets, line); ++frames) {
            const auto comma = line.find(',');
            end = std::max(end, std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1)));
        }
        EXPECT_EQ(frames, c.frames) << name;
        EXPECT_NEAR(end, seconds_of(c.end - c.start), 0.0005) << name;
    }
}

// Clips of other cameras open, play and export as the recorder's own do: MPEG-4 Visual, whose size only its
// own headers tell, and HEVC.
TEST_F(ExportTest, ClipsOfOtherCodecsPlayAndExport) {
    for (const std::string codec : {"mpeg4", "libx265"}) {
        ClipRecipe recipe;
        recipe.video = "testsrc=size=352x288:rate=30";
        recipe.seconds = 2.0;
        recipe.tones = {440};
        recipe.codec = codec;
        const auto clip = make("clip.mp4", recipe);

        auto sink = std::make_shared<testing::RecordingSink>();
        auto player = player_open(clip, sink);
        ASSERT_TRUE(player) << codec << ": " << player.error().text();
        ASSERT_TRUE(sink->wait_shown(1)) << codec;
        player_play(**player, 1s, 1200ms);
        EXPECT_EQ(sink->wait_stopped(1), 1200ms) << codec;
        player->reset();
        const auto shown = sink->shown();
        EXPECT_EQ(shown.front().width, 352u) << codec;
        EXPECT_EQ(shown.front().height, 288u) << codec;
        EXPECT_EQ(shown.back().width, 352u) << codec;
        EXPECT_GE(shown.back().time, 1s) << codec;
        EXPECT_TRUE(sink->failures().empty()) << codec;

        const auto out = dir_.path() / "out.mp4";
        std::filesystem::remove(out);
        ExportOptions options;
        options.start = 500ms;
        options.end = 1500ms;
        const auto result = export_selection(clip, out, options, export_silent_progress());
        ASSERT_TRUE(result) << codec << ": " << result.error().report.text();
        EXPECT_EQ(stream_list(out), "h264,video\naac,audio\n") << codec;
        EXPECT_EQ(video_size(out), "352,288") << codec;
        EXPECT_EQ(video_frames(out), 30) << codec;
        EXPECT_NEAR(audio_duration(out, 0), 1.0, 0.05) << codec;
    }
}

// Where a tone first sounds in a file's first sound stream, as a player presents it.
double tone_onset(const std::filesystem::path& file) {
    const auto run = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1",
                                  "-ar", "48000", "-f", "s16le", "-"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (std::size_t i = 0; i + 1 < run.out.size(); i += 2) {
        const auto value = static_cast<std::int16_t>(static_cast<unsigned char>(run.out[i]) |
                                                     static_cast<unsigned char>(run.out[i + 1]) << 8);
        if (std::abs(int{value}) > 4000) {
            return static_cast<double>(i / 2) / 48000;
        }
    }
    return -1;
}

// Every export declares its encoder's priming and reads its source's, so the sound never moves.
TEST_F(ExportTest, AnExportOfAnExportKeepsTheSoundInPlace) {
    const auto clip = dir_.path() / "clip.mp4";
    const auto made = run_process({"ffmpeg",
                                   "-nostdin",
                                   "-y",
                                   "-v",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=black:size=160x120:rate=30:d=3",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "aevalsrc='if(gte(t,1),0.5*sin(2*PI*1000*t),0)':s=48000:c=stereo:d=3",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-bf",
                                   "0",
                                   "-c:a",
                                   "aac",
                                   clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_NEAR(tone_onset(clip), 1.0, 0.001);
    ASSERT_EQ(testing::sound_edit_starts(clip), std::vector<std::int64_t>{1024});  // as ffmpeg declares its priming

    const auto first = dir_.path() / "first.mp4";
    ExportOptions options;
    options.start = 500ms;
    options.end = 2500ms;
    ASSERT_TRUE(export_selection(clip, first, options, export_silent_progress()));
    const auto second = dir_.path() / "second.mp4";
    options.start = 0ms;
    options.end = 2s;
    ASSERT_TRUE(export_selection(first, second, options, export_silent_progress()));

    EXPECT_NEAR(tone_onset(first), 0.5, 0.001);
    EXPECT_NEAR(tone_onset(second), 0.5, 0.001);
    // Each export declares its encoder's priming (1024 frames) on every sound track.
    for (const auto& file : {first, second}) {
        EXPECT_EQ(testing::sound_edit_starts(file), std::vector<std::int64_t>{core::native_aac_delay()}) << file;
    }
}

// The first sound stream of a file as a player presents it, one channel at 48 kHz.
std::vector<std::int16_t> sound_of(const std::filesystem::path& file) {
    const auto run = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1",
                                  "-ar", "48000", "-f", "s16le", "-"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::int16_t> values(run.out.size() / 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<std::int16_t>(static_cast<unsigned char>(run.out[2 * i]) |
                                              static_cast<unsigned char>(run.out[2 * i + 1]) << 8);
    }
    return values;
}

// The loudest value between two times (seconds).
int loudest(const std::vector<std::int16_t>& values, double from, double to) {
    int peak = 0;
    for (auto i = static_cast<std::size_t>(from * 48000); i < std::min(values.size(), std::size_t(to * 48000)); ++i) {
        peak = std::max(peak, std::abs(int{values[i]}));
    }
    return peak;
}

// Damaged copies of an 8 s clip: its last sound packet stamped 3 h out under a movie header of 10 h, a clock
// jump of 3 h at 4 s in every track with headers that agree, and three sound tracks whose tables claim 2 x 10^9
// packets more than they hold, under headers of 10 h. Six seconds of each export as the clip shows them: the
// sound where the clip has it and silence where it has none, the pictures up to the jump and the last one held to
// the end. Allowed a gigabyte more than the process holds, an export that holds the hours between as silence, or
// weighs the sound by what the headers claim, fails for want of memory.
TEST_F(ExportTest, ADamagedClockExportsItsSelectionInPlace) {
    ClipRecipe recipe;
    recipe.video = "testsrc=size=160x90:rate=10";
    recipe.seconds = 8;
    recipe.tones = {1000};
    const auto one_track = make("one track.mp4", recipe);
    recipe.tones = {1000, 440};
    recipe.layout = {"game", "mic"};
    const auto two_tracks = make("two tracks.mp4", recipe);
    constexpr double hours = 3 * 3600;
    const auto late = dir_.path() / "late.mp4";
    ASSERT_TRUE(testing::with_late_last_sound_packet(one_track, hours, 10 * 3600, late));
    const auto jumped = dir_.path() / "jumped.mp4";
    ASSERT_TRUE(testing::with_clock_jump(two_tracks, 4, hours, jumped));
    recipe.tones = {1000, 440, 880};
    recipe.layout = {"game", "mic", "call"};
    const auto three_tracks = make("three tracks.mp4", recipe);
    const auto claimed = dir_.path() / "claimed.mp4";
    ASSERT_TRUE(testing::with_claimed_sound(three_tracks, 2'000'000'000, 10 * 3600, claimed));
    struct Case {
        const char* name;
        std::filesystem::path clip;
        int frames;
        double sounds_until;
    } cases[] = {
        {"last packet 3 h late, a header of 10 h", late, 60, 6},
        {"a clock jump of 3 h at 4 s in every track", jumped, 40, 3.95},
        {"2 x 10^9 packets claimed, headers of 10 h", claimed, 60, 6},
    };
    for (const Case& c : cases) {
        const auto out = dir_.path() / "out.mp4";
        std::filesystem::remove(out);
        ExportOptions options;
        options.end = 6s;
        std::optional<ExportResult> result;
        {
            testing::DataLimit limit(1ull << 30);
            ASSERT_TRUE(limit.active()) << c.name;
            result = export_selection(c.clip, out, options, export_silent_progress());
        }
        ASSERT_TRUE(*result) << c.name << ": " << result->error().report.text();
        EXPECT_EQ(stream_list(out), "h264,video\naac,audio\n") << c.name;
        EXPECT_EQ(video_frames(out), c.frames) << c.name;
        EXPECT_NEAR(std::stod(probe(out, {"-show_entries", "format=duration", "-of", "csv=p=0"})), 6.0, 0.05) << c.name;
        EXPECT_NEAR(audio_duration(out, 0), 6.0, 0.05) << c.name;
        const auto sound = sound_of(out);
        EXPECT_GT(loudest(sound, 0.1, c.sounds_until - 0.1), 2000) << c.name;
        if (c.sounds_until < 6) {
            EXPECT_LT(loudest(sound, c.sounds_until + 0.1, 5.9), 50) << c.name;
        }
    }
}

// A clip joined from 24 pieces with ffmpeg's concat demuxer, exported whole: every beep lies where its pictures are,
// within three milliseconds, up to the last one, in the clip's last half second, where each join's priming packet
// pushed the sound after it later, the last piece's beeps half a second, and the last beep out of the export.
TEST_F(ExportTest, AJoinedClipExportsItsSoundAtItsTimes) {
    const auto clip = dir_.path() / "joined.mp4";
    const ClipRecipe recipe{
        .video = "testsrc=size=160x90:rate=10", .seconds = 3.2, .tones = {1000}, .beep_seconds = 0.05};
    std::string error;
    ASSERT_TRUE(testing::make_joined_clip(clip, recipe, 24, &error)) << error;
    const auto expected = testing::joined_beep_times(clip, recipe, 24);
    ASSERT_EQ(expected.size(), 24u * 4);
    const auto info = clip_duration(clip);
    ASSERT_TRUE(info) << info.error().text();
    ASSERT_GT(expected.back(), seconds_of(info->duration) - 0.5);

    const auto out = dir_.path() / "out.mp4";
    ExportOptions options;
    options.end = info->duration;
    const auto result = export_selection(clip, out, options, export_silent_progress());
    ASSERT_TRUE(result) << result.error().report.text();
    const auto beeps = testing::burst_starts(sound_of(out), 1);
    ASSERT_EQ(beeps.size(), expected.size());
    const auto worst = testing::farthest_beep(beeps, expected);
    EXPECT_LE(std::abs(beeps[worst] - expected[worst]), 0.003)
        << "beep " << worst << " at " << beeps[worst] << " s, not " << expected[worst] << " s";
}

// Joined clips whose pieces' last packets decode past the next piece's start, by their padding or by sound that runs
// on into the next piece, exported whole: each piece keeps its sound from its start, as its pictures are shown from
// theirs, and every beep lies where its pictures are, within three milliseconds, where each join's beep came 15 ms
// late, or was lost.
TEST_F(ExportTest, EachJoinedPieceKeepsItsSoundFromItsStart) {
    const struct {
        const char* name;
        int sample_rate;
        double overlap;  // of a piece's sound past its pictures
    } shapes[] = {
        {"a last packet padded by 704 frames", 48000, 0},
        {"44.1 kHz", 44100, 0},
        {"sound 100 ms past the pictures", 48000, 0.1},
    };
    for (const auto& shape : shapes) {
        const auto clip = dir_.path() / (std::string(shape.name) + ".mp4");
        const ClipRecipe recipe{.video = "testsrc=size=160x90:rate=10",
                                .seconds = 7.9,
                                .tones = {1000},
                                .beep_seconds = 0.05,
                                .sample_rate = shape.sample_rate,
                                .sound_seconds = shape.overlap > 0 ? 7.9 + shape.overlap : 0};
        std::string error;
        ASSERT_TRUE(testing::make_joined_clip(clip, recipe, 5, &error)) << error;
        const auto expected = testing::joined_beep_times(clip, recipe, 5);
        ASSERT_EQ(expected.size(), 5u * 8) << shape.name;
        const auto info = clip_duration(clip);
        ASSERT_TRUE(info) << info.error().text();

        const auto out = dir_.path() / (std::string(shape.name) + " out.mp4");
        ExportOptions options;
        options.end = info->duration;
        const auto result = export_selection(clip, out, options, export_silent_progress());
        ASSERT_TRUE(result) << shape.name << ": " << result.error().report.text();
        const auto beeps = testing::burst_starts(sound_of(out), 1);
        ASSERT_EQ(beeps.size(), expected.size()) << shape.name;
        const auto worst = testing::farthest_beep(beeps, expected);
        EXPECT_LE(std::abs(beeps[worst] - expected[worst]), 0.003)
            << shape.name << ": beep " << worst << " at " << beeps[worst] << " s, not " << expected[worst] << " s";
    }
}

PcmTrack track_of(std::vector<std::int16_t> samples, TrackKind kind = TrackKind::game) {
    return PcmTrack{std::move(samples), kind};
}

TEST(ExportAudio, PlanAndMix) {
    const std::vector<float> gains = {0.5f};
    const auto mixed = export_audio_plan(3, gains, false);
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].sources, (std::vector<std::pair<std::size_t, float>>{{0, 0.5f}, {1, 1.0f}, {2, 1.0f}}));
    const auto separate = export_audio_plan(2, gains, true);
    ASSERT_EQ(separate.size(), 2u);
    EXPECT_EQ(separate[1].sources, (std::vector<std::pair<std::size_t, float>>{{1, 1.0f}}));
    EXPECT_TRUE(export_audio_plan(0, gains, false).empty());

    const std::vector<PcmTrack> tracks = {track_of({32767, -32768, 16384, -16384, 1000, 1000}),
                                          track_of({32767, -32768, 16384, 0}),
                                          // Sound at clip frames 0 and 2, nothing held between.
                                          PcmTrack({16384, -16384, 8192, 8192}, TrackKind::mic, {{0, 0}, {2, 1}})};
    struct Case {
        std::vector<std::pair<std::size_t, float>> sources;
        std::uint64_t first;
        std::vector<std::int16_t> expected;
    };
    const Case cases[] = {
        // Full scale twice clips at +-1.0, written as +-32767.
        {{{0, 1.0f}, {1, 1.0f}}, 0, {32767, -32767, 32767, -16383, 999, 999}},
        // A muted track adds nothing; a track that ended is silence.
        {{{0, 0.0f}, {1, 1.0f}}, 0, {32766, -32767, 16383, 0, 0, 0}},
        {{{0, 0.5f}}, 1, {8191, -8191, 499, 499, 0, 0}},
        {{{0, 1.0f}, {7, 1.0f}}, std::numeric_limits<std::uint64_t>::max() - 1, {0, 0, 0, 0, 0, 0}},
        // The gap between the runs is silence, mixed like any other.
        {{{2, 1.0f}, {0, 0.5f}}, 0, {32766, -32767, 8191, -8191, 8691, 8691}},
    };
    for (const Case& c : cases) {
        std::vector<std::int16_t> out(6, 123);
        export_mix(ExportAudioStream{c.sources}, tracks, c.first, 3, out);
        EXPECT_EQ(out, c.expected) << c.first;
    }
}

// A cancel is heard wherever the export is: while the sound of all three tracks of a ten-minute clip is
// decoded (which alone takes seconds), before anything is written, and between frames. The export ends as a
// cancellation soon after the click, with no file left. The bound is far above what it takes, so a busy
// machine keeps to it; a cancel heard only once the sound is decoded is far above it.
TEST(ExportCancel, HeardSoonWhereverTheExportIs) {
    TempDir dir;
    ClipRecipe recipe = testing::three_track_recipe();
    std::string error;
    ASSERT_TRUE(testing::make_long_clip(dir / "long.mp4", recipe, 60, &error)) << error;
    recipe.seconds = 4;
    ASSERT_TRUE(make_clip(dir / "short.mp4", recipe, &error)) << error;
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        const char* clip;
        std::optional<std::chrono::milliseconds> click;  // this long after the start
        std::uint32_t click_at_percent;                  // else at the first report of this much done
    } cases[] = {
        {"before the export starts", "long.mp4", 0ms, 0},
        {"at 0 %, while the sound is decoded", "long.mp4", 200ms, 0},
        {"half way", "short.mp4", std::nullopt, 50},
    };
    for (const Case& c : cases) {
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::mutex mutex;
        std::optional<Clock::time_point> clicked;
        const auto click = [&] {
            std::lock_guard lock(mutex);
            if (!clicked) {
                clicked = Clock::now();
                cancel->store(true);
            }
        };
        const ExportProgress sink = export_dialog_progress(
            [&](std::uint32_t percent) {
                if (!c.click && percent >= c.click_at_percent) {
                    click();
                }
            },
            cancel);
        ExportOptions options;
        options.end = 600s;
        std::optional<ExportResult> result;
        Clock::time_point ended;
        std::thread exporting([&] {
            result = export_selection(dir / c.clip, dir / "out.mp4", options, sink);
            ended = Clock::now();
        });
        if (c.click) {
            std::this_thread::sleep_for(*c.click);
            click();
        }
        exporting.join();
        ASSERT_TRUE(clicked) << c.name;
        ASSERT_FALSE(*result) << c.name << ": the export finished before the click";
        EXPECT_TRUE(result->error().cancelled) << c.name << ": " << result->error().report.text();
        EXPECT_EQ(result->error().report.text(), "export cancelled") << c.name;
        EXPECT_LT(ended - *clicked, 2500ms) << c.name;
        EXPECT_TRUE(folder_holds_only(dir.path(), {"long.mp4", "short.mp4"})) << c.name;
    }
}

Duration cpu_time(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + Duration(now.tv_nsec);
}

// What parsing a clip's index costs libavformat on the calling thread, here and now: the median of three.
Duration index_parse_cost(const std::filesystem::path& clip) {
    std::vector<Duration> costs;
    for (int k = 0; k < 3; ++k) {
        const Duration before = cpu_time(CLOCK_THREAD_CPUTIME_ID);
        AVFormatContext* format = nullptr;
        EXPECT_EQ(avformat_open_input(&format, clip.c_str(), nullptr, nullptr), 0);
        avformat_close_input(&format);
        costs.push_back(cpu_time(CLOCK_THREAD_CPUTIME_ID) - before);
    }
    std::sort(costs.begin(), costs.end());
    return costs[1];
}

// A cancel 0 to 150 ms into the export of a 30-minute clip lands while the clip opens: parsing its index takes a
// tenth of a second or more, far longer on a busy machine, where the export runs below normal priority. Wherever
// the click lands the export stops within less work than one such parse and returns soon: libavformat builds
// each track's index in one go, so up to about half of a parse may pass unasked. A cancel given before the
// export starts is heard before the clip is parsed at all. An export that opens the clip before it listens does
// at least a parse after the click, one that parses it twice more. Work is counted in the exporting thread's
// own CPU time, which a busy machine stretches in wall time but does not grow, against a parse of the same clip
// measured on the same thread just before. Each case is tried twice and the lesser work counts: what a process
// pays once (code run for the first time, a cold page cache, as on a fresh machine) lands in one try, while a
// parse that the cancel should have spared is in both.
TEST(ExportCancel, HeardWhileALongClipOpens) {
    TempDir dir;
    std::string error;
    // Four sound tracks, as the recorder writes them.
    ClipRecipe recipe = testing::three_track_recipe();
    recipe.tones.push_back(1320);
    recipe.layout = {"mix", "game", "mic", "call"};
    const auto clip = dir / "long.mp4";
    ASSERT_TRUE(testing::make_long_clip(clip, recipe, 180, &error)) << error;
    using Clock = std::chrono::steady_clock;
    const auto milliseconds = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> click;  // after the export starts; none: before it starts
        double parses;                                   // the most work after the click, in parses of the clip
    } cases[] = {
        {"before the export starts", std::nullopt, 0.25},
        {"0 ms in", 0ms, 1},
        {"25 ms in", 25ms, 1},
        {"50 ms in", 50ms, 1},
        {"75 ms in", 75ms, 1},
        {"100 ms in", 100ms, 1},
        {"125 ms in", 125ms, 1},
        {"150 ms in", 150ms, 1},
    };
    // The work after the click against a parse, in one try.
    struct Try {
        Duration work{};
        Duration parse{};
    };
    const auto try_case = [&](const Case& c) -> std::optional<Try> {
        auto cancel = std::make_shared<std::atomic<bool>>(!c.click);
        ExportOptions options;
        options.start = 900s;
        options.end = 910s;
        std::optional<ExportResult> result;
        Duration parse{};
        Duration cpu_at_start{};
        Duration cpu_at_end{};
        Clock::time_point ended;
        std::promise<void> starting;
        std::thread exporting([&] {
            // At the priority the export runs at, which decides how often it is interrupted and so what its work
            // costs.
            const int previous = lower_current_thread_priority(5);
            parse = index_parse_cost(clip);
            restore_current_thread_priority(previous);
            cpu_at_start = cpu_time(CLOCK_THREAD_CPUTIME_ID);
            starting.set_value();
            result = export_selection(clip, dir / "out.mp4", options, export_dialog_progress({}, cancel));
            cpu_at_end = cpu_time(CLOCK_THREAD_CPUTIME_ID);
            ended = Clock::now();
        });
        clockid_t exporting_clock{};
        EXPECT_EQ(pthread_getcpuclockid(exporting.native_handle(), &exporting_clock), 0);
        starting.get_future().wait();
        Duration cpu_at_click = cpu_at_start;
        auto clicked = Clock::now();
        if (c.click) {
            std::this_thread::sleep_for(*c.click);
            cpu_at_click = cpu_time(exporting_clock);
            clicked = Clock::now();
            cancel->store(true);
        }
        exporting.join();
        if (*result) {
            ADD_FAILURE() << c.name << ": the export finished before the click";
            return std::nullopt;
        }
        EXPECT_TRUE(result->error().cancelled) << c.name << ": " << result->error().report.text();
        EXPECT_EQ(result->error().report.text(), "export cancelled") << c.name;
        EXPECT_LT(ended - clicked, 2s) << c.name;
        EXPECT_TRUE(folder_holds_only(dir.path(), {"long.mp4"})) << c.name;
        return Try{cpu_at_end - cpu_at_click, parse};
    };
    for (const Case& c : cases) {
        std::optional<Try> least;
        for (int k = 0; k < 2; ++k) {
            const auto tried = try_case(c);
            ASSERT_TRUE(tried) << c.name;
            if (!least || tried->work < least->work) {
                least = tried;
            }
        }
        EXPECT_LT(milliseconds(least->work), c.parses * milliseconds(least->parse))
            << c.name << ": " << milliseconds(least->work) << " ms of work after the click; a parse "
            << milliseconds(least->parse) << " ms";
    }
}

TEST(ExportProgressSinks, DialogPostsWholePercentChangesAndHonoursCancel) {
    std::vector<std::uint32_t> posted;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const ExportProgress sink = export_dialog_progress([&](std::uint32_t p) { posted.push_back(p); }, cancel);
    for (const double f : {0.0, 0.004, 0.011, 0.019, 0.5, std::numeric_limits<double>::quiet_NaN(), 1.0, 1e12}) {
        EXPECT_TRUE(sink(f));
    }
    EXPECT_EQ(posted, (std::vector<std::uint32_t>{1, 50, 0, 100, std::numeric_limits<std::uint32_t>::max()}));
    cancel->store(true);
    EXPECT_FALSE(sink(0.6));
    EXPECT_TRUE(export_silent_progress()(0.3));
}

TEST(ExportVideo, BitrateKeptWithinBounds) {
    EXPECT_EQ(export_bitrate(2'000'000), 4'000'000u);
    EXPECT_EQ(export_bitrate(10'000'000), 10'000'000u);
    EXPECT_EQ(export_bitrate(100'000'000), 80'000'000u);
    EXPECT_EQ(export_bitrate(80'000'000), 80'000'000u);
}

}  // namespace
}  // namespace galvony::editor
