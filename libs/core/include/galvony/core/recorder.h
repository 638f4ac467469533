#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "galvony/core/audio.h"
#include "galvony/core/capture.h"
#include "galvony/core/clock.h"
#include "galvony/core/duration.h"
#include "galvony/core/encoder.h"
#include "galvony/core/recorder_shared.h"
#include "galvony/core/replay.h"
#include "galvony/core/video_thread.h"
#include "galvony/platform/error.h"

namespace galvony::core {

// What to record and how; the engine keeps its own copy.
struct RecorderConfig {
    CaptureTarget target;
    // Executable names of the voice-chat application whose sound is the Call source.
    std::vector<std::string> call_apps;
    // Output height; the picture is only ever scaled down. Absent: the captured size.
    std::optional<std::uint32_t> output_height;
    Duration replay_length = std::chrono::seconds(30);
    std::uint32_t fps = 60;  // never 0
    // Reference bitrate for 2560 x 1440 at 60 frames per second, scaled to the real pixel rate.
    std::uint32_t bitrate = 30'000'000;
    bool capture_cursor = true;
    bool capture_system_audio = true;  // also a condition of the Call source
    bool capture_microphone = true;
};

// System when system sound is wanted, Microphone when the microphone is, Call when system sound is wanted
// and a voice-chat application is named.
std::vector<AudioSource> select_audio_sources(const RecorderConfig& config);

// The body of the sound thread "galvony-audio": it captures the sources into the store's tracks until the
// stop flag is set. It gets the recorder clock from `start.begin()`, once it is ready to open its sources.
using SoundThreadBody =
    std::function<Result<void>(const std::vector<AudioSource>& sources, const std::vector<std::string>& call_apps,
                               RecorderShared& shared, SoundStart& start)>;

// How long a sound server that is slow to answer may hold up the recording's start; the sound then joins the
// recording when it can.
inline constexpr Duration k_sound_ready_wait = std::chrono::seconds(1);

using CaptureFactory = std::function<Result<std::unique_ptr<Capture>>(const CaptureTarget&, bool cursor,
                                                                      std::uint32_t fps, ItemClosedFlag)>;

// What keeps time, the video thread with the capture thread it starts and the sound thread, rises this many
// nice levels above the thread that starts the recorder, as far as the system allows: a busy machine then takes
// its CPU from other work before the frames and the sound, without a save having to run below anyone.
inline constexpr int k_recorder_nice_steps = 10;
// The encoder's threads, which can fill cores of their own, stand this many levels below that, and never below
// the starter: above a game and a save, below the sound.
inline constexpr int k_encoder_below_steps = 5;

// The outside parts the engine talks to; tests replace them.
struct RecorderEnv {
    Clock* clock = &system_clock();
    CaptureFactory capture = capture_create;
    CodecFactory codec = open_h264_backend;
    SoundThreadBody sound = audio_thread_run;
};

// The running engine. Shared by reference count between its holders; when the last one lets go, the
// recorder stops: the stop flag is set, the frame wait woken, and the video, then the sound thread joined.
class Recorder {
public:
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();

    const std::shared_ptr<RecorderShared>& shared() const { return shared_; }
    const ItemClosedFlag& item_closed() const { return item_closed_; }
    const RecorderClock& clock() const { return clock_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t fps() const { return fps_; }
    // A recorder is dead when its item closed or its video thread has ended, for whatever reason.
    bool video_finished() const { return video_finished_->load(); }
    const VideoStats& stats() const { return *stats_; }
    // CPU time the sound thread has used so far (all of it once the thread has ended); zero without one.
    Duration audio_cpu_time() const;

private:
    friend Result<std::shared_ptr<Recorder>> recorder_start(const RecorderConfig& config, RecorderEnv env);
    Recorder() = default;

    std::shared_ptr<RecorderShared> shared_;
    ItemClosedFlag item_closed_;
    RecorderClock clock_;
    std::thread video_thread_;
    std::optional<std::thread> audio_thread_;
    std::thread::native_handle_type audio_native_{};
    std::shared_ptr<std::atomic<std::int64_t>> audio_cpu_ns_ = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<bool>> video_finished_;
    std::shared_ptr<VideoStats> stats_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t fps_ = 0;
};

// Starts the video thread "galvony-recorder", and beside it the sound thread "galvony-audio" when any sound
// source is wanted, and waits until the video thread has set up capture, conversion and encoding and reported
// the frame size (or its error, and then the sound thread is stopped again).
Result<std::shared_ptr<Recorder>> recorder_start(const RecorderConfig& config, RecorderEnv env = {});

// A shorter length frees memory at once.
void recorder_set_replay_length(Recorder& recorder, Duration length);

}  // namespace galvony::core
