#include "galvony/core/save.h"

#include <gtest/gtest.h>

#include <thread>

#include "galvony/core/mux.h"
#include "galvony/testing/temp_dir.h"
#include "mp4_reader.h"

namespace galvony::core {
namespace {

using namespace std::chrono_literals;
using testing::child_boxes;

VideoSample video_at(Duration time, bool keyframe) {
    return {time, std::make_shared<const Bytes>(Bytes{0, 0, 1, keyframe ? std::uint8_t{0x65} : std::uint8_t{0x41}, 7}),
            keyframe};
}

Bytes tone(std::size_t frames) {
    Bytes pcm(frames * k_frame_bytes);
    for (std::size_t i = 0; i < pcm.size(); i += 2) {
        pcm[i] = static_cast<std::uint8_t>((i * 37) & 0xFF);
        pcm[i + 1] = static_cast<std::uint8_t>((i / 64) & 0x1F);
    }
    return pcm;
}

// A recorder's shared block filled by hand, with a clock the test sets.
struct Rig {
    std::shared_ptr<RecorderShared> shared = std::make_shared<RecorderShared>(30s);
    Duration now = 0s;
    bool running = true;

    ClipSource source() {
        ClipSource source;
        source.shared = shared;
        source.clock_now = [this] { return now; };
        source.running = [this] { return running; };
        source.width = 64;
        source.height = 48;
        source.fps = 60;
        // The store is filled by hand: no sound comes after the save is asked for.
        source.sound_wait = 0s;
        return source;
    }
    void set_codec() { *shared->codec.lock() = CodecConfig{{0x67, 0x64, 0x00, 0x1F}, {0x68, 0xEE}}; }
    void video(Duration from, Duration to, Duration step) {
        auto store = shared->replay.lock();
        for (Duration t = from; t <= to; t += step) {
            replay_push_video(*store, video_at(t, t == from));
        }
    }
    void sound(AudioSource source, std::size_t frames) {
        auto store = shared->replay.lock();
        replay_push_audio(*store, source, tone(frames));
    }
};

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The payload of the layout box at the end of the file.
std::string layout_of(const std::filesystem::path& path) {
    const std::string file = galvony::testing::read_file(path);
    const Bytes bytes(file.begin(), file.end());
    const auto boxes = child_boxes(bytes, 0, bytes.size());
    if (boxes.empty() || boxes.back().type != "uuid") {
        return "";
    }
    const auto& box = boxes.back();
    EXPECT_EQ(file.substr(box.offset + 8, 16), std::string("GalvonyLayout\0\0\1", 16));
    return file.substr(box.offset + 24, box.size - 24);
}

TEST(SaveClip, RefusesBeforeThereIsAClip) {
    galvony::testing::TempDir dir;
    struct Case {
        const char* name;
        bool running;
        bool codec;
        bool video;
        const char* error;
    };
    const Case cases[] = {
        {"video thread ended", false, true, true, "recorder is not running"},
        {"no keyframe with parameter sets yet", true, false, true, "nothing recorded yet"},
        {"parameter sets but no video kept", true, true, false, "replay buffer is empty"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.running = c.running;
        if (c.codec) {
            rig.set_codec();
        }
        if (c.video) {
            rig.video(0s, 1s, 100ms);
        }
        rig.sound(AudioSource::System, 48000);
        const auto saved = recorder_save_clip(rig.source(), dir / "clip.mp4");
        ASSERT_FALSE(saved.has_value()) << c.name;
        EXPECT_EQ(saved.error().text(), c.error) << c.name;
        EXPECT_TRUE(files_in(dir.path()).empty()) << c.name;
    }
}

TEST(SaveClip, TailFollowsTheNewestFrameWithinLimits) {
    struct Case {
        const char* name;
        Duration now;
        Duration tail;
    };
    // One frame at 10 s; at 60 fps a frame lasts 16666666 ns.
    const Case cases[] = {
        {"1 ms old: one frame", 10s + 1ms, 16666666ns},
        {"0.5 s old: the lag", 10s + 500ms, 500ms},
        {"5 s old: 2 s", 15s, 2s},
        {"ahead of the clock: one frame", 9s, 16666666ns},
    };
    for (const Case& c : cases) {
        galvony::testing::TempDir dir;
        Rig rig;
        rig.set_codec();
        rig.video(9s, 10s, 100ms);
        rig.now = c.now;
        const std::uint64_t before = filetime_now();
        const auto saved = recorder_save_clip(rig.source(), dir / "clip.mp4");
        ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().text();
        EXPECT_EQ(saved->duration, 1s + c.tail) << c.name;
        EXPECT_GE(saved->saved_at, before) << c.name;
        EXPECT_LE(saved->saved_at, filetime_now()) << c.name;
    }
}

TEST(SaveClip, ClipWithoutSoundHasAnEmptyLayout) {
    galvony::testing::TempDir dir;
    Rig rig;
    rig.set_codec();
    rig.video(0s, 2s, 100ms);
    rig.now = 2s;
    const auto saved = recorder_save_clip(rig.source(), dir / "clip.mp4");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"clip.mp4"});
    EXPECT_EQ(layout_of(dir / "clip.mp4"), R"({"version":1,"tracks":[]})");
    const std::string file = galvony::testing::read_file(dir / "clip.mp4");
    const Bytes bytes(file.begin(), file.end());
    EXPECT_TRUE(testing::find_box(bytes, "moov/trak[0]"));
    EXPECT_FALSE(testing::find_box(bytes, "moov/trak[1]"));
}

TEST(SaveClip, OnlyTheMicrophoneGivesMixGameAndMic) {
    galvony::testing::TempDir dir;
    Rig rig;
    rig.set_codec();
    rig.video(0s, 2s, 100ms);
    rig.sound(AudioSource::Microphone, 2 * 48000);
    rig.now = 2s;
    const auto saved = recorder_save_clip(rig.source(), dir / "clip.mp4");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(layout_of(dir / "clip.mp4"), R"({"version":1,"tracks":["mix","game","mic"]})");
}

TEST(SaveClip, DurationIsTheVideoSpanPlusTailWhereverTheSoundEnds) {
    galvony::testing::TempDir dir;
    Rig rig;
    rig.set_codec();
    rig.video(0s, 3s, 100ms);
    rig.sound(AudioSource::System, 48000 * 5 / 2);  // ends at 2.5 s
    rig.now = 3s + 200ms;
    const auto saved = recorder_save_clip(rig.source(), dir / "clip.mp4");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    // The clip ends where the save was asked for, its sound silent past 2.5 s.
    EXPECT_EQ(saved->duration, 3s + 200ms);
}

TEST(SaveClip, AFailedSaveLeavesNothingAndAGoodOneReplaces) {
    galvony::testing::TempDir dir;
    Rig rig;
    rig.set_codec();
    rig.video(0s, 1s, 100ms);
    rig.sound(AudioSource::System, 48000);
    rig.now = 1s;
    galvony::testing::write_file(dir / "clip.mp4", "old clip");

    ClipSource too_wide = rig.source();
    too_wide.width = 70000;
    const auto failed = recorder_save_clip(too_wide, dir / "clip.mp4");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"clip.mp4"}) << "no temporary file is left";
    EXPECT_EQ(galvony::testing::read_file(dir / "clip.mp4"), "old clip") << "the existing file is untouched";

    // The final name is a folder: the rename fails and the written file goes away.
    std::filesystem::create_directories(dir / "taken.mp4" / "inside");
    const auto blocked = recorder_save_clip(rig.source(), dir / "taken.mp4");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().messages().front(), "cannot create " + (dir / "taken.mp4").string());
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"clip.mp4", "taken.mp4"}));

    const auto missing = recorder_save_clip(rig.source(), dir / "gone" / "clip.mp4");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(),
              "cannot create " + (dir / "gone" / "clip.mp4").string() + ": No such file or directory (0x00000002)");

    const auto saved = recorder_save_clip(rig.source(), dir / "clip.mp4");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"clip.mp4", "taken.mp4"}));
    EXPECT_EQ(layout_of(dir / "clip.mp4"), R"({"version":1,"tracks":["mix","game"]})");
}

TEST(SaveClip, AnEncoderFailureIsTheSavesFailure) {
    galvony::testing::TempDir dir;
    Rig rig;
    rig.set_codec();
    rig.video(0s, 1s, 100ms);
    rig.sound(AudioSource::Call, 48000);
    rig.now = 1s;
    ClipSource source = rig.source();
    source.aac = []() -> Result<std::unique_ptr<AacCodec>> { return ErrorReport("cannot open the AAC encoder"); };
    const auto saved = recorder_save_clip(source, dir / "clip.mp4");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "cannot open the AAC encoder");
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(SaveClip, RecordingGoesOnWhileTheSnapshotStaysPut) {
    galvony::testing::TempDir dir;
    Rig rig;
    rig.set_codec();
    rig.video(0s, 1s, 100ms);
    rig.sound(AudioSource::System, 48000);
    rig.now = 1s;
    // Each encoder is opened with no engine lock held: appending from there would deadlock otherwise.
    ClipSource source = rig.source();
    int appended = 0;
    source.aac = [&]() -> Result<std::unique_ptr<AacCodec>> {
        auto store = rig.shared->replay.lock();
        replay_push_audio(*store, AudioSource::System, tone(48000));
        ++appended;
        return open_native_aac();
    };
    source.encode_threads = 1;
    const auto saved = recorder_save_clip(source, dir / "clip.mp4");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(appended, 1) << "one encoder for the game, whose frames serve as the mix too, while the store kept "
                              "growing";
    // The clip ends where the save was asked for: a frame after the newest one, at 1 s.
    EXPECT_EQ(saved->duration, 1s + 16666666ns);
}

// An AAC codec that tells, for each block it was given, whether it held any sound.
class HeardCodec final : public AacCodec {
public:
    HeardCodec(std::unique_ptr<AacCodec> codec, std::vector<bool>& heard) : codec_(std::move(codec)), heard_(heard) {}
    Result<void> send_block(std::span<const std::uint8_t, k_aac_block_bytes> pcm) override {
        heard_.push_back(!all_zero(pcm));
        return codec_->send_block(pcm);
    }
    Result<void> send_end() override { return codec_->send_end(); }
    Result<std::optional<Bytes>> receive_frame() override { return codec_->receive_frame(); }

private:
    std::unique_ptr<AacCodec> codec_;
    std::vector<bool>& heard_;
};

// A save waits, for at most its wait, for what each source delivers of the moment it was asked for: silence padded
// only to keep a track's pace with the clock is no sound, and a track whose source falls behind the time holds what
// had come once the sound thread has laid it, as late as that comes, and no more. The clip ends where the user
// pressed either way.
TEST(SaveClip, HoldsWhatHadComeByThePress) {
    struct Case {
        const char* name;
        bool padded;       // the track is padded past the press
        bool in_doubt;     // its source falls behind the time
        bool comes;        // sound for the press comes while the save waits
        bool sounds_last;  // the clip's last block holds sound
    };
    const Case cases[] = {
        {"padded past the press, its sound laid over the padding while the save waits", true, false, true, true},
        {"behind the time, what had come laid while the save waits", false, true, true, true},
        {"behind the time and padded, nothing more had come", true, true, false, false},
    };
    galvony::testing::TempDir dir;
    for (const Case& c : cases) {
        Rig rig;
        rig.set_codec();
        rig.video(0s, 1s, 100ms);
        rig.now = 1s;
        rig.sound(AudioSource::Microphone, 24000);
        {
            auto store = rig.shared->replay.lock();
            if (c.padded) {
                replay_pad_silence(*store, AudioSource::Microphone, 48000 + 4800 - 24000);
            }
            store->tracks[1].in_doubt = c.in_doubt;
        }
        // The sound thread, once the save waits: what had come up to past the press, and that it has laid all.
        std::thread sound_thread([&] {
            for (int wait = 0; wait < 5000 && rig.shared->replay.lock()->saves_waiting == 0; ++wait) {
                std::this_thread::sleep_for(1ms);
            }
            auto store = rig.shared->replay.lock();
            if (c.comes) {
                replay_write_audio(*store, AudioSource::Microphone, 24000, tone(48000 + 4800 - 24000));
            }
            store->tracks[1].placed_through = 1100ms;
        });
        ClipSource source = rig.source();
        source.sound_wait = 10s;
        source.encode_threads = 1;
        std::vector<bool> heard;
        source.aac = [&]() -> Result<std::unique_ptr<AacCodec>> {
            auto codec = open_native_aac();
            if (!codec) {
                return codec.error();
            }
            return std::unique_ptr<AacCodec>(std::make_unique<HeardCodec>(std::move(*codec), heard));
        };
        const auto saved = recorder_save_clip(source, dir / "clip.mp4");
        sound_thread.join();
        ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().text();
        EXPECT_EQ(saved->duration, 1s + 16666666ns) << c.name;
        // Only the microphone sounds: its encoder's blocks serve as the mix too.
        ASSERT_FALSE(heard.empty()) << c.name;
        EXPECT_EQ(heard.back(), c.sounds_last) << c.name;
    }
}

}  // namespace
}  // namespace galvony::core
