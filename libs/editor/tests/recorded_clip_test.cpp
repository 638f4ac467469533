// The editor on clips made by the recorder itself (galvony-record on a private X server): a still screen, a
// screen that changes 27 times a second and one that changes at every frame, all recorded at 60 fps. The
// recorder writes a frame only when the screen changed, so the first two are variable-rate files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "galvony/core/aac.h"
#include "galvony/editor/audio.h"
#include "galvony/editor/export.h"
#include "galvony/editor/media.h"
#include "galvony/editor/player.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "mp4_edits.h"
#include "pictures.h"
#include "recording_sink.h"
#include "x11_world.h"

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;
using galvony::testing::run_process;
using galvony::testing::TempDir;
using testing::RecordingSink;

constexpr Duration k_step = Duration(16'666'667);  // one frame at 60 fps

enum class Motion { still, changes_27, every_frame };

struct Packet {
    Duration time;
    std::int64_t pos = 0;
    std::int64_t size = 0;
    bool key = false;
};

// The video packets of a file as ffprobe lists them, times in the stream's 1/90000 time base.
std::vector<Packet> video_packets(const std::filesystem::path& file) {
    const auto run = run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=time_base:packet=pts,pos,size,flags", "-of", "csv", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<Packet> packets;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("stream,", 0) == 0) {
            EXPECT_EQ(line, "stream,1/90000");
            continue;
        }
        // packet,pts,size,pos,flags
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ',');) {
            fields.push_back(field);
        }
        if (fields.size() < 5 || fields[0] != "packet") {
            continue;
        }
        const std::int64_t pts = std::stoll(fields[1]);
        packets.push_back({Duration(pts * 100'000 / 9), std::stoll(fields[3]), std::stoll(fields[2]),
                           fields[4].find('K') != std::string::npos});
    }
    return packets;
}

double stream_duration(const std::filesystem::path& file, const std::string& stream) {
    const auto run = run_process({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                  "stream=duration", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out.empty() ? -1.0 : std::stod(run.out);
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The last packet whose time has come at `t` (the first one when none has).
Duration due_at(const std::vector<Packet>& packets, Duration t) {
    Duration due = packets.front().time;
    for (const Packet& packet : packets) {
        if (packet.time <= t) {
            due = packet.time;
        }
    }
    return due;
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a fixture's screen did while it was recorded: when the X server drew each change of it, by the
// server's own clock (the steady clock, to the millisecond), and when the recording ended.
struct ScreenChanges {
    std::vector<std::int64_t> drawn_ns;
    std::int64_t recording_ended_ns = 0;
};

// Records three seconds of a private 320 x 240 screen while a window on it changes colour as `motion` says.
bool record(const std::filesystem::path& out, Motion motion, ScreenChanges* changes, std::string* error) {
    core::testing::PrivateX x(320, 240);
    if (!x.ok()) {
        *error = "no private X server";
        return false;
    }
    const std::string shared_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", x.display().c_str(), 1);
    bool recorded = false;
    {
        core::testing::Painter painter;
        const xcb_window_t window = painter.create_window(0, 0, 320, 240);
        painter.fill(window, 0x203040);
        std::atomic<bool> painting{true};
        std::thread changes_thread;
        if (motion != Motion::still) {
            changes_thread = std::thread([&] {
                auto next = std::chrono::steady_clock::now();
                for (std::uint32_t k = 0; painting.load(); ++k) {
                    std::uint32_t rgb = (k % 2) ? 0xC08040 : 0x4080C0;
                    if (motion == Motion::every_frame) {
                        // Every colour channel moves, so every pixel changes each time.
                        const std::uint32_t level = (k * 7) % 200 + 20;
                        rgb = (level << 16) | ((255 - level) << 8) | (level / 2);
                    }
                    if (const auto drawn = painter.fill_drawn_ns(window, rgb)) {
                        changes->drawn_ns.push_back(*drawn);
                    }
                    if (motion == Motion::every_frame) {
                        // 120 times a second: a change in every 60 fps slot, while the painter keeps pace.
                        std::this_thread::sleep_for(std::chrono::milliseconds(8));
                    } else {
                        next += std::chrono::nanoseconds(1'000'000'000 / 27);
                        std::this_thread::sleep_until(next);
                    }
                }
            });
        }
        const std::int64_t started_ns = steady_ns();
        const auto run = run_process({GALVONY_RECORD, "--seconds", "3", "--fps", "60", "--out", out.string()});
        painting = false;
        if (changes_thread.joinable()) {
            changes_thread.join();
        }
        // "recorded=<seconds>s": from the tool's start to the end of its recording.
        const auto at = run.out.find("recorded=");
        if (at != std::string::npos) {
            changes->recording_ended_ns = started_ns + std::llround(std::stod(run.out.substr(at + 9)) * 1e9);
        }
        recorded = run.exit_code == 0 && at != std::string::npos;
        if (!recorded) {
            *error = "galvony-record failed: " + run.err;
        }
    }
    setenv("DISPLAY", shared_display.c_str(), 1);
    return recorded;
}

struct Fixture {
    const char* name;
    Motion motion;
};

constexpr Fixture k_fixtures[] = {
    {"still", Motion::still},
    {"changes_27", Motion::changes_27},
    {"every_frame", Motion::every_frame},
};

class RecordedClipTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!galvony::testing::have_env("DISPLAY")) {
            return;
        }
        dir_ = new TempDir;
        for (const Fixture& fixture : k_fixtures) {
            const auto path = *dir_ / (std::string(fixture.name) + ".mp4");
            std::string error;
            if (record(path, fixture.motion, &changes_[fixture.name], &error)) {
                clips_[fixture.name] = path;
            } else {
                std::fprintf(stderr, "%s: %s\n", fixture.name, error.c_str());
            }
        }
    }
    static void TearDownTestSuite() {
        clips_.clear();
        changes_.clear();
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!galvony::testing::have_env("DISPLAY")) {
            GTEST_SKIP() << "needs the test world's X display (scripts/test-env)";
        }
    }

    static std::filesystem::path clip(const char* name) {
        const auto found = clips_.find(name);
        return found == clips_.end() ? std::filesystem::path() : found->second;
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::map<std::string, std::filesystem::path> clips_;
    static inline std::map<std::string, ScreenChanges> changes_;
};

// The recorder writes a frame only when the screen changed (and the picture again once a second while it
// stands still), one at most in each 60 fps slot, and loses no change: each one comes out, or one that came
// less than a slot after it. So a recording holds at least as many frames as there were changes a slot or
// more apart, and at most as many as there were changes. A busy machine slows the painter, and the screen
// with it: each recording is held to what the server really drew meanwhile.
TEST_F(RecordedClipTest, RecordingsHaveTheMotionTheyWereMadeWith) {
    for (const Fixture& fixture : k_fixtures) {
        const auto path = clip(fixture.name);
        ASSERT_FALSE(path.empty()) << fixture.name;
        const auto packets = video_packets(path);
        ASSERT_GE(packets.size(), 2u) << fixture.name;
        const Duration span = packets.back().time - packets.front().time;
        const double rate = static_cast<double>(packets.size() - 1) / seconds(span);

        // The changes in the recording's time, and those of them a slot or more apart.
        const ScreenChanges& screen = changes_[fixture.name];
        const std::int64_t from = screen.recording_ended_ns - span.count();
        std::size_t changes = 0;
        std::size_t apart = 0;
        std::optional<std::int64_t> last_apart;
        for (const std::int64_t drawn : screen.drawn_ns) {
            if (drawn < from || drawn >= screen.recording_ended_ns) {
                continue;
            }
            ++changes;
            if (!last_apart || drawn - *last_apart >= k_step.count()) {
                ++apart;
                last_apart = drawn;
            }
        }
        const double per_second = static_cast<double>(changes) / seconds(span);
        const double apart_per_second = static_cast<double>(apart) / seconds(span);
        if (fixture.motion != Motion::still) {
            EXPECT_GT(changes, 0u) << fixture.name << ": the screen did not change";
        }
        EXPECT_LE(rate, std::min(per_second, 60.0) + 2.0)
            << fixture.name << ": the screen changed " << per_second << " times a second";
        // The recording's time is known to within how long the recorder took to start.
        EXPECT_GE(rate, 0.85 * apart_per_second)
            << fixture.name << ": the screen changed " << apart_per_second << " times a second a slot apart";
    }
}

TEST_F(RecordedClipTest, TheRateIsTheRecordingsAndAStepIsOneFrameOfIt) {
    for (const Fixture& fixture : k_fixtures) {
        const auto path = clip(fixture.name);
        ASSERT_FALSE(path.empty()) << fixture.name;
        auto info = clip_duration(path);
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_DOUBLE_EQ(info->fps, 60.0) << fixture.name;
        // All four sound tracks (mix, game, mic, call) declare the encoder's priming.
        EXPECT_EQ(testing::sound_edit_starts(path),
                  std::vector<std::int64_t>(4, std::int64_t{core::native_aac_delay()}))
            << fixture.name;
        EXPECT_EQ(media_frame_duration(*info), k_step) << fixture.name;
        // Every gap between the file's frames is a whole number of steps.
        const auto packets = video_packets(path);
        for (std::size_t i = 1; i < packets.size(); ++i) {
            const Duration gap = packets[i].time - packets[i - 1].time;
            const std::int64_t steps = std::llround(seconds(gap) / seconds(k_step));
            EXPECT_GE(steps, 1) << fixture.name << " frame " << i;
            EXPECT_LT(std::abs(seconds(gap - steps * k_step)), 0.0001) << fixture.name << " frame " << i;
        }
    }
}

TEST_F(RecordedClipTest, SeekingShowsTheFrameDueAndAStepMovesOneFrame) {
    for (const Fixture& fixture : k_fixtures) {
        const auto path = clip(fixture.name);
        ASSERT_FALSE(path.empty()) << fixture.name;
        const auto packets = video_packets(path);
        ASSERT_GE(packets.size(), 3u) << fixture.name;
        auto sink = std::make_shared<RecordingSink>();
        auto player = player_open(path, sink);
        ASSERT_TRUE(player) << player.error().text();
        ASSERT_TRUE(sink->wait_shown(1));

        std::vector<Duration> targets;
        for (const std::size_t i : {packets.size() / 2, std::size_t{1}, packets.size() - 2}) {
            const Duration at = packets[i].time;
            const Duration gap = packets[i + 1].time - at;
            targets.insert(targets.end(), {at, at + gap / 2, packets[i + 1].time - 2ms});
            // Stepping frame by frame from this frame reaches the next one after exactly gap / step steps.
            const std::int64_t steps = std::llround(seconds(gap) / seconds(k_step));
            targets.insert(targets.end(), {at + (steps - 1) * k_step, at + steps * k_step});
        }
        targets.push_back(Duration(1'234'000'000));
        std::size_t count = 1;
        for (const Duration target : targets) {
            player_seek(**player, target);
            const auto shown = sink->wait_shown(++count);
            ASSERT_TRUE(shown) << fixture.name << " at " << target.count();
            EXPECT_NEAR(seconds(shown->time), seconds(due_at(packets, target)), 0.0001)
                << fixture.name << " at " << target.count();
        }
        EXPECT_TRUE(sink->failures().empty());
        player_release_in_background(std::move(*player));
    }
}

TEST_F(RecordedClipTest, AnExportHoldsTheSelectionsFramesWithTheirTimes) {
    for (const Fixture& fixture : k_fixtures) {
        const auto path = clip(fixture.name);
        ASSERT_FALSE(path.empty()) << fixture.name;
        // A selection inside the clip (0.9 s to 2.3 s of three seconds), however long the recording came out:
        // on a busy machine the still screen's first picture may come a while after the recorder started.
        const auto info = clip_duration(path);
        ASSERT_TRUE(info) << info.error().text();
        using Tenths = std::chrono::duration<std::int64_t, std::deci>;
        const Duration from = std::chrono::floor<Tenths>(info->duration * 30 / 100);
        const Duration to = std::chrono::floor<Tenths>(info->duration * 77 / 100);
        const auto out = *dir_ / (std::string(fixture.name) + " edit.mp4");
        ExportOptions options;
        options.start = from;
        options.end = to;
        const auto result = export_selection(path, out, options, export_silent_progress());
        ASSERT_TRUE(result) << fixture.name << ": " << result.error().report.text();

        // The frame on screen at the start opens the export; every later one keeps its time.
        const auto source = video_packets(path);
        std::vector<double> expected = {0.0};
        for (const Packet& packet : source) {
            if (packet.time > from && packet.time < to) {
                expected.push_back(seconds(packet.time - from));
            }
        }
        const auto exported = video_packets(out);
        ASSERT_EQ(exported.size(), expected.size()) << fixture.name;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(seconds(exported[i].time), expected[i], 0.00005) << fixture.name << " frame " << i;
        }
        EXPECT_NEAR(stream_duration(out, "v:0"), seconds(to - from), 0.001) << fixture.name;
        // The sound as a player presents it (ffmpeg follows the edit list) ends within a frame of the picture.
        const auto sound = run_process(
            {"ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-map", "0:a:0", "-f", "s16le", "-ac", "2", "-"});
        ASSERT_EQ(sound.exit_code, 0) << sound.err;
        EXPECT_NEAR(static_cast<double>(sound.out.size() / 4) / 48000, seconds(to - from), seconds(k_step))
            << fixture.name;
    }
}

// The recorder's pictures are BT.709 limited range and say so: their export and their preview show the
// colours a player shows of the recording.
TEST_F(RecordedClipTest, AnExportAndThePreviewShowTheRecordingsColours) {
    const auto path = clip("changes_27");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(testing::picture_tags(path), "bt709 tv");
    const auto seen = testing::shown_rgb(path);
    ASSERT_FALSE(seen.empty());

    auto sink = std::make_shared<RecordingSink>();
    auto player = player_open(path, sink);
    ASSERT_TRUE(player) << player.error().text();
    ASSERT_TRUE(sink->wait_shown(1));
    player_release_in_background(std::move(*player));
    EXPECT_LT(testing::colour_difference(sink->first_rgb(), seen, 320), 2.5);

    const auto out = *dir_ / "colours edit.mp4";
    ExportOptions options;
    options.end = 1s;
    const auto result = export_selection(path, out, options, export_silent_progress());
    ASSERT_TRUE(result) << result.error().report.text();
    EXPECT_EQ(testing::picture_tags(out), "bt709 tv");
    EXPECT_LT(testing::colour_difference(testing::shown_rgb(out), seen, 320), 2.5);
}

// Every sound track lasts as long as its edits say, and the movie as long as its longest track.
void expect_lengths_match_edits(const std::filesystem::path& file) {
    const auto length = testing::movie_length(file);
    ASSERT_GE(length.tracks.size(), 2u) << file;
    std::int64_t longest = 0;
    for (std::size_t k = 0; k < length.tracks.size(); ++k) {
        const auto& track = length.tracks[k];
        if (track.sound) {
            EXPECT_EQ(track.header, track.edits) << file << " track " << k;
        }
        longest = std::max(longest, track.header);
    }
    EXPECT_EQ(length.header, longest) << file;
}

TEST_F(RecordedClipTest, DurationsMatchTheEditsAndReExportsKeepTheirLength) {
    const auto path = clip("every_frame");
    ASSERT_FALSE(path.empty());
    expect_lengths_match_edits(path);
    auto info = clip_duration(path);
    ASSERT_TRUE(info) << info.error().text();

    // Each export takes the whole of the one before, as the editor opens it.
    auto source = path;
    Duration length = info->duration;
    for (int k = 1; k <= 3; ++k) {
        const auto out = *dir_ / ("whole " + std::to_string(k) + ".mp4");
        ExportOptions options;
        options.end = length;
        options.separate_tracks = k % 2 == 1;
        const auto result = export_selection(source, out, options, export_silent_progress());
        ASSERT_TRUE(result) << k << ": " << result.error().report.text();
        expect_lengths_match_edits(out);
        auto exported = clip_duration(out);
        ASSERT_TRUE(exported) << exported.error().text();
        EXPECT_NEAR(seconds(exported->duration), seconds(info->duration), 0.001) << "export " << k;
        source = out;
        length = exported->duration;
    }
}

// A copy of the clip with `length` bytes from `offset` into each of the packets overwritten.
std::filesystem::path damage(const std::filesystem::path& clip, const std::vector<Packet>& packets,
                             const std::vector<std::size_t>& which, std::int64_t offset, std::int64_t length,
                             const std::filesystem::path& out) {
    std::string bytes = galvony::testing::read_file(clip);
    for (const std::size_t index : which) {
        const Packet& packet = packets.at(index);
        for (std::int64_t at = packet.pos + offset; at < packet.pos + std::min(packet.size, offset + length); ++at) {
            bytes[static_cast<std::size_t>(at)] = static_cast<char>(0xFF);
        }
    }
    galvony::testing::write_file(out, bytes);
    return out;
}

TEST_F(RecordedClipTest, ADamagedClipOpensPlaysAndExports) {
    const auto source = clip("every_frame");
    ASSERT_FALSE(source.empty());
    const auto packets = video_packets(source);
    const auto keyframe = std::find_if(packets.begin() + 1, packets.end(), [](const Packet& p) { return p.key; });
    ASSERT_NE(keyframe, packets.end());
    const auto second_key = static_cast<std::size_t>(keyframe - packets.begin());
    // Five frames between the keyframes, where they lie however many frames the painter managed.
    ASSERT_GE(second_key, 12u);
    std::vector<std::size_t> frames;
    for (const std::size_t index :
         {second_key / 6, second_key / 6 + 1, second_key / 2, second_key / 2 + 1, second_key / 2 + 2}) {
        ASSERT_FALSE(packets[index].key);
        frames.push_back(index);
    }
    struct Case {
        const char* name;
        std::vector<std::size_t> packets;
        std::size_t least_frames;  // what still decodes for certain
    } cases[] = {
        {"five frames", frames, packets.size() / 2},
        {"the second keyframe", {second_key}, second_key},
        {"the first keyframe", {0}, packets.size() - second_key},
    };
    for (const Case& c : cases) {
        // From the start of each packet: its NAL length fields no longer fit the packet.
        const auto path = damage(source, packets, c.packets, 0, 32, *dir_ / "damaged.mp4");

        auto info = clip_duration(path);
        ASSERT_TRUE(info) << c.name << ": " << info.error().text();

        auto sink = std::make_shared<RecordingSink>();
        auto player = player_open(path, sink);
        ASSERT_TRUE(player) << c.name << ": " << player.error().text();
        player_play(**player, 0s, info->duration);
        EXPECT_EQ(sink->wait_stopped(1), info->duration) << c.name;
        EXPECT_TRUE(sink->failures().empty()) << c.name << ": " << sink->failures().front();
        EXPECT_GT(sink->shown().size(), 10u) << c.name;  // paced, so a busy machine may skip some
        player_release_in_background(std::move(*player));

        const auto out = *dir_ / "damaged edit.mp4";
        std::filesystem::remove(out);
        ExportSummary summary;
        ExportOptions options;
        options.end = info->duration;
        options.summary = &summary;
        const auto result = export_selection(path, out, options, export_silent_progress());
        ASSERT_TRUE(result) << c.name << ": " << result.error().report.text();
        EXPECT_GE(summary.damaged, 1u) << c.name;
        EXPECT_LT(summary.video_frames, packets.size()) << c.name;
        EXPECT_GE(summary.video_frames, c.least_frames) << c.name;
        EXPECT_EQ(video_packets(out).size(), summary.video_frames) << c.name;
    }

    // The developer tool runs the same export and says what it skipped.
    const auto path = damage(source, packets, frames, 0, 32, *dir_ / "damaged.mp4");
    const auto out = *dir_ / "tool edit.mp4";
    const auto tool = run_process({GALVONY_EXPORT, "--from", "0.5", "--to", "2.5", "--separate", "--mute", "1",
                                   "--volume", "2=0.5", path.string(), out.string()});
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    const std::string frames_written = "frames=" + std::to_string(video_packets(out).size()) + " ";
    EXPECT_EQ(tool.out.rfind("exported=" + out.string() + " length=2.000s fps=60.000 " + frames_written, 0), 0u)
        << tool.out;
    EXPECT_NE(tool.out.find(" sound_streams=3 damaged="), std::string::npos) << tool.out;
    EXPECT_EQ(tool.out.find(" damaged=0 "), std::string::npos) << tool.out;
    EXPECT_EQ(std::count(tool.out.begin(), tool.out.end(), '\n'), 1) << tool.out;

    // Nothing left to show: the clip cannot be opened.
    std::vector<std::size_t> all(packets.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    const auto ruined = damage(source, packets, all, 0, 32, *dir_ / "ruined.mp4");
    auto opened = media_open_clip(ruined);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "clip has no decodable frame");
    auto sink = std::make_shared<RecordingSink>();
    auto player = player_open(ruined, sink);
    ASSERT_FALSE(player);
    EXPECT_EQ(player.error().text(), "clip has no decodable frame");
}

// Where the packets of one stream lie in the file: (offset, size) in stream order.
std::vector<std::pair<std::int64_t, std::int64_t>> packet_places(const std::filesystem::path& file,
                                                                 const std::string& stream) {
    const auto run = run_process({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                  "packet=pos,size", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::pair<std::int64_t, std::int64_t>> places;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma != std::string::npos) {
            // size,pos
            places.emplace_back(std::stoll(line.substr(comma + 1)), std::stoll(line.substr(0, comma)));
        }
    }
    return places;
}

// The recorder's sound tracks, damaged the ways disks and networks damage them: each damaged packet is
// heard as silence of its length in its place, so the rest of the track keeps its time, and the preview and
// the export go on.
TEST_F(RecordedClipTest, DamagedSoundIsSilenceInItsPlace) {
    const auto source = clip("every_frame");
    ASSERT_FALSE(source.empty());
    std::uint64_t clean_damage = 0;
    auto clean = clip_audio_decode(source, &clean_damage);
    ASSERT_TRUE(clean) << clean.error().text();
    ASSERT_EQ(clean->size(), 3u);
    EXPECT_EQ(clean_damage, 0u);
    // The game track (the second sound stream, after the mix), a packet 0.6 s in.
    const auto places = packet_places(source, "a:1");
    ASSERT_GT(places.size(), 40u);
    // A writer that left a sample empty wrote no bytes for it: the empty one ends its chunk here, so the
    // packets after it still lie where the table says, whatever sound they hold.
    std::size_t empty = 30;
    while (empty + 1 < places.size() && places[empty].first + places[empty].second == places[empty + 1].first) {
        ++empty;
    }
    ASSERT_LT(empty + 1, places.size());
    ASSERT_TRUE(testing::with_sample_size(source, 2, empty, 0, *dir_ / "empty sample.mp4"));
    const auto overwrite = [&](char value, const std::filesystem::path& out) {
        std::string bytes = galvony::testing::read_file(source);
        const auto [pos, size] = places[30];
        std::fill(bytes.begin() + pos, bytes.begin() + pos + size, value);
        galvony::testing::write_file(out, bytes);
        return out;
    };
    struct Case {
        const char* name;
        std::filesystem::path path;
    } cases[] = {
        {"an empty sample", *dir_ / "empty sample.mp4"},
        {"a packet of zeros", overwrite('\0', *dir_ / "zeroed packet.mp4")},
        {"a packet of ones", overwrite('\xFF', *dir_ / "ones packet.mp4")},
    };
    for (const Case& c : cases) {
        std::uint64_t damage = 0;
        auto decoded = clip_audio_decode(c.path, &damage);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text();
        EXPECT_EQ(damage, 1u) << c.name;
        ASSERT_EQ(decoded->size(), clean->size()) << c.name;
        for (std::size_t k = 0; k < clean->size(); ++k) {
            EXPECT_EQ((*decoded)[k].samples.size(), (*clean)[k].samples.size()) << c.name << " track " << k;
        }

        auto info = clip_duration(c.path);
        ASSERT_TRUE(info) << c.name << ": " << info.error().text();
        auto sink = std::make_shared<RecordingSink>();
        auto player = player_open(c.path, sink);
        ASSERT_TRUE(player) << c.name << ": " << player.error().text();
        EXPECT_EQ(sink->wait_waveforms(), 3) << c.name;
        player_release_in_background(std::move(*player));
        EXPECT_TRUE(sink->failures().empty()) << c.name << ": " << sink->failures().front();

        const auto out = *dir_ / "damaged sound edit.mp4";
        std::filesystem::remove(out);
        ExportSummary summary;
        ExportOptions options;
        options.end = info->duration;
        options.separate_tracks = true;
        options.summary = &summary;
        const auto result = export_selection(c.path, out, options, export_silent_progress());
        ASSERT_TRUE(result) << c.name << ": " << result.error().report.text();
        EXPECT_EQ(summary.sound_damaged, 1u) << c.name;
        EXPECT_EQ(summary.damaged, 0u) << c.name;
    }

    // The developer tool counts the damaged sound beside the damaged video.
    const auto out = *dir_ / "tool sound edit.mp4";
    const auto tool = run_process({GALVONY_EXPORT, "--from", "0", "--to", "2", cases[0].path.string(), out.string()});
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    EXPECT_NE(tool.out.find(" damaged=0 sound_damaged=1 "), std::string::npos) << tool.out;
    EXPECT_EQ(tool.err, "");
}

}  // namespace
}  // namespace galvony::editor
