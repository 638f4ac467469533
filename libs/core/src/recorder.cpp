#include "galvony/core/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "galvony/platform/thread_name.h"
#include "galvony/platform/thread_priority.h"

namespace galvony::core {

namespace {

// The one message from the video thread to recorder_start: the encoded size, or why it could not start.
using StartupReport = Result<OutputSize>;

// A channel for exactly one report. Once a report went out, or the receiver let go, further sends fail,
// so an error after start-up goes to standard error instead of into a channel nobody reads.
class StartupChannel {
public:
    bool send(StartupReport report) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (report_ || receiver_gone_) {
            return false;
        }
        report_ = std::move(report);
        changed_.notify_all();
        return true;
    }

    void close_sender() {
        std::lock_guard<std::mutex> guard(mutex_);
        sender_gone_ = true;
        changed_.notify_all();
    }

    // The report, or nothing when the sender went away without one.
    std::optional<StartupReport> receive() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return report_.has_value() || sender_gone_; });
        receiver_gone_ = true;
        std::optional<StartupReport> report;
        report.swap(report_);
        return report;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<StartupReport> report_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

struct VideoThreadContext {
    RecorderConfig config;
    std::shared_ptr<StartupChannel> channel;
    std::shared_ptr<RecorderShared> shared;
    ItemClosedFlag item_closed;
    RecorderClock clock;
    RecorderEnv env;
    std::shared_ptr<VideoStats> stats;
    std::shared_ptr<std::atomic<bool>> finished;
    int encoder_nice = 0;  // where the encoder's threads stand
};

ErrorReport thread_error(const std::system_error& error) {
    return ErrorReport::from_code(error.code().message(), static_cast<std::uint32_t>(error.code().value()));
}

// Opens the encoder on a thread of its own that first steps down to `nice`, so that the codec's threads, which
// start where their starter stands, stand there too.
Result<H264Encoder> open_encoder_at(int nice, const EncoderSettings& settings, const CodecFactory& codec) {
    std::optional<Result<H264Encoder>> opened;
    try {
        std::thread opener([&] {
            lower_current_thread_priority(nice - current_thread_priority());
            opened.emplace(h264_encoder_create(settings, codec));
        });
        opener.join();
    } catch (const std::system_error& error) {
        return thread_error(error);
    }
    return std::move(*opened);
}

// Sets up capture, conversion and encoding, reports the size, paces frames until stopped, then ends in the
// reverse order. Errors before the report are the start-up's result.
Result<void> recorder_thread_loop(VideoThreadContext& context) {
    const RecorderConfig& config = context.config;
    RecorderShared& shared = *context.shared;
    auto capture = context.env.capture(config.target, config.capture_cursor, config.fps, context.item_closed);
    if (!capture) {
        return std::move(capture).error();
    }
    // From here the capture must be closed on every way out; its destructor does that too, but the order
    // (encoder, converter, capture) is kept by hand below.
    std::unique_ptr<Capture> owned_capture = std::move(*capture);
    *shared.frame_slot.lock() = owned_capture->frame_slot();

    const OutputSize size = output_size(owned_capture->size(), config.output_height);
    auto converter = VideoConverter::create(size.width, size.height, config.fps);
    if (!converter) {
        owned_capture->close();
        return std::move(converter).error();
    }
    const EncoderSettings settings{size.width, size.height, config.fps,
                                   video_bitrate(config.bitrate, size, config.fps)};
    auto encoder = open_encoder_at(context.encoder_nice, settings, context.env.codec);
    if (!encoder) {
        owned_capture->close();
        return std::move(encoder).error();
    }
    context.channel->send(size);

    VideoLoopParts parts;
    parts.capture = owned_capture.get();
    parts.converter = &*converter;
    parts.encoder = &*encoder;
    parts.clock = context.clock;
    parts.fps = config.fps;
    parts.window_target = config.target.kind == CaptureTarget::Kind::Window;
    auto result = run_video_loop(parts, shared, context.item_closed, context.stats.get());

    encoder->finish();
    owned_capture->close();
    return result;
}

void recorder_thread_entry(VideoThreadContext context) {
    set_current_thread_name("galvony-recorder");
    const int starter = current_thread_priority();
    raise_current_thread_priority(k_recorder_nice_steps);
    context.encoder_nice = std::min(starter, current_thread_priority() + k_encoder_below_steps);
    auto result = recorder_thread_loop(context);
    if (!result && !context.channel->send(result.error())) {
        std::fprintf(stderr, "galvony: recorder stopped: %s\n", result.error().text().c_str());
    }
    context.channel->close_sender();
    context.finished->store(true);
}

std::int64_t thread_cpu_ns(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void audio_thread_entry(SoundThreadBody body, std::vector<AudioSource> sources, std::vector<std::string> call_apps,
                        std::shared_ptr<RecorderShared> shared, std::shared_ptr<SoundStart> start,
                        std::shared_ptr<std::atomic<std::int64_t>> cpu_ns) {
    set_current_thread_name("galvony-audio");
    auto result = body(sources, call_apps, *shared, *start);
    start->begin();  // a body that ended without asking for the base holds nothing up
    if (!result) {
        std::fprintf(stderr, "galvony: audio stopped: %s\n", result.error().text().c_str());
    }
    cpu_ns->store(std::max<std::int64_t>(0, thread_cpu_ns(CLOCK_THREAD_CPUTIME_ID)));
}

}  // namespace

std::vector<AudioSource> select_audio_sources(const RecorderConfig& config) {
    std::vector<AudioSource> sources;
    if (config.capture_system_audio) {
        sources.push_back(AudioSource::System);
    }
    if (config.capture_microphone) {
        sources.push_back(AudioSource::Microphone);
    }
    if (config.capture_system_audio && !config.call_apps.empty()) {
        sources.push_back(AudioSource::Call);
    }
    return sources;
}

Result<std::shared_ptr<Recorder>> recorder_start(const RecorderConfig& config, RecorderEnv env) {
    if (config.fps == 0) {
        return ErrorReport("the frame rate must not be 0");
    }
    auto shared = std::make_shared<RecorderShared>(config.replay_length);
    auto channel = std::make_shared<StartupChannel>();
    auto item_closed = std::make_shared<std::atomic<bool>>(false);
    auto stats = std::make_shared<VideoStats>();
    auto finished = std::make_shared<std::atomic<bool>>(false);

    std::shared_ptr<Recorder> recorder(new Recorder());
    recorder->shared_ = shared;
    // The sound starts with the recording: what plays while the picture's capture and encoder open (a second
    // and more on a busy machine) belongs in the clip, and no stream of ours captures it unless it runs by then.
    // The sound thread connects first and takes the base, so that the streams are all it still has to ask for.
    auto sound_start = std::make_shared<SoundStart>(*env.clock);
    const auto sources = select_audio_sources(config);
    if (!sources.empty()) {
        try {
            recorder->audio_thread_.emplace(audio_thread_entry, env.sound, sources, config.call_apps, shared,
                                            sound_start, recorder->audio_cpu_ns_);
            recorder->audio_native_ = recorder->audio_thread_->native_handle();
        } catch (const std::system_error& error) {
            std::fprintf(stderr, "galvony: audio not started: %s\n", thread_error(error).text().c_str());
        }
    }
    const RecorderClock clock = sound_start->take(recorder->audio_thread_ ? k_sound_ready_wait : Duration{});

    std::thread video_thread;
    try {
        video_thread = std::thread(recorder_thread_entry, VideoThreadContext{config, channel, shared, item_closed,
                                                                             clock, env, stats, finished});
    } catch (const std::system_error& error) {
        recorder.reset();  // stops the sound thread
        return thread_error(error);
    }
    auto report = channel->receive();
    if (!report || !*report) {
        // The video thread ends by itself; nothing waits for it. Letting go of the handle stops the sound thread.
        video_thread.detach();
        recorder.reset();
        if (!report) {
            return ErrorReport("recorder thread exited during startup");
        }
        return std::move(*report).error();
    }

    recorder->item_closed_ = item_closed;
    recorder->clock_ = clock;
    recorder->video_thread_ = std::move(video_thread);
    recorder->video_finished_ = finished;
    recorder->stats_ = stats;
    recorder->width_ = (*report)->width;
    recorder->height_ = (*report)->height;
    recorder->fps_ = config.fps;
    return recorder;
}

Recorder::~Recorder() {
    shared_->stop.store(true);
    {
        auto slot = shared_->frame_slot.lock();
        if (*slot) {
            capture_wake(**slot);
        }
    }
    if (video_thread_.joinable()) {
        video_thread_.join();
    }
    if (audio_thread_ && audio_thread_->joinable()) {
        audio_thread_->join();
    }
}

Duration Recorder::audio_cpu_time() const {
    // A running thread is read live; one that has ended left its total behind.
    if (audio_thread_ && audio_thread_->joinable()) {
        clockid_t clock{};
        if (pthread_getcpuclockid(audio_native_, &clock) == 0) {
            if (const auto live = thread_cpu_ns(clock); live >= 0 && audio_cpu_ns_->load() == 0) {
                return Duration(live);
            }
        }
    }
    return Duration(audio_cpu_ns_->load());
}

void recorder_set_replay_length(Recorder& recorder, Duration length) {
    auto store = recorder.shared()->replay.lock();
    store->replay_length = length;
    replay_trim(*store);
}

}  // namespace galvony::core
