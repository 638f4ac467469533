// Preview sound through a PulseAudio playback stream on the default output, driven from the output
// thread's own main loop.
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

#include "galvony/core/pulse_handles.h"
#include "galvony/editor/audio.h"
#include "galvony/platform/thread_name.h"

namespace galvony::editor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using core::pulse::ContextPtr;
using core::pulse::MainloopPtr;
using core::pulse::OperationPtr;
using core::pulse::pulse_error;
using core::pulse::StreamPtr;

// The buffer the server holds for us; a volume change is heard within about this long.
constexpr std::uint32_t k_buffer_frames = k_pcm_frames_per_second / 20;
// One frame is two 32-bit floats, left and right, so 8 bytes; PulseAudio counts in bytes and the
// mixer in frames, and this converts between them.
constexpr std::size_t k_frame_bytes = 2 * sizeof(float);
// The longest wait for the server's request for more sound; messages are looked at in between.
constexpr auto k_event_wait = 20ms;
// Limits each wait_until call on its own, not a whole sequence: opening waits twice, for the
// context and then the stream, so it can take about 10 s before it fails.
constexpr auto k_server_timeout = 5s;

// Every wait for the server ends once `closing` holds: a server that does not answer holds no one who closes the
// preview.
class Output {
public:
    // The object lives on the heap because connect gives PulseAudio its address for the callbacks,
    // so it must not move afterwards. When connecting fails, the half-built object is torn down
    // here and only the error leaves.
    static Result<std::unique_ptr<Output>> open(std::function<bool()> closing) {
        auto output = std::unique_ptr<Output>(new Output(std::move(closing)));
        if (auto made = output->connect(); !made) {
            return std::move(made.error());
        }
        return output;
    }

    // Drops what the server still holds and pauses, so a stop is heard at once.
    Result<void> stop() {
        if (auto flushed = run(pa_stream_flush(stream_.get(), &Output::done, this)); !flushed) {
            return flushed;
        }
        return run(pa_stream_cork(stream_.get(), 1, &Output::done, this));
    }

    // The stream is created corked and stop corks it again, so nothing is heard until this runs.
    Result<void> start() { return run(pa_stream_cork(stream_.get(), 0, &Output::done, this)); }

    // Frames the server takes now; zero when its buffer is full.
    Result<std::size_t> free_frames() const {
        const std::size_t bytes = pa_stream_writable_size(stream_.get());
        // PulseAudio reports failure as the largest size_t; divided unchecked, it would pass for
        // an enormous number of free frames.
        if (bytes == static_cast<std::size_t>(-1)) {
            return pulse_error(pa_context_errno(context_.get()));
        }
        return bytes / k_frame_bytes;
    }

    // Takes interleaved stereo, so the number of values must be even. With no free callback given,
    // PulseAudio copies the data, and the caller may reuse its buffer at once.
    Result<void> write(std::span<const float> values) {
        if (pa_stream_write(stream_.get(), values.data(), values.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) <
            0) {
            return pulse_error(pa_context_errno(context_.get()));
        }
        return {};
    }

    // Runs the loop until the server asks for sound, at most `timeout`.
    Result<void> wait(std::chrono::milliseconds timeout) {
        // Only a request that arrives during this call ends the wait early. One that came before
        // is forgotten, which costs at most `timeout`, since the caller asks for the free space
        // afterwards anyway.
        requested_ = false;
        const auto deadline = Clock::now() + timeout;
        while (!requested_) {
            // Less than a microsecond truncates to zero and ends the loop, so step never gets a
            // negative timeout, which PulseAudio would take as wait without limit.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left <= 0us) {
                break;
            }
            if (auto stepped = step(left); !stepped) {
                return stepped;
            }
        }
        // Running out of time is not an error here; only a lost context or stream is.
        return check_state();
    }

private:
    explicit Output(std::function<bool()> closing) : closing_(std::move(closing)), loop_(pa_mainloop_new()) {}

    // Both callbacks run inside pa_mainloop_dispatch, on the thread that called step, so the flags
    // they set need no lock.
    static void done(pa_stream*, int success, void* self) { static_cast<Output*>(self)->op_success_ = success != 0; }
    static void on_request(pa_stream*, std::size_t, void* self) { static_cast<Output*>(self)->requested_ = true; }

    // One turn of the loop: it sleeps until something happens or the timeout passes, then runs the
    // callbacks that are due. A turn may therefore end early with nothing the caller waits for,
    // and callers loop.
    Result<void> step(std::chrono::microseconds timeout) {
        pa_mainloop* loop = loop_.get();
        if (pa_mainloop_prepare(loop, static_cast<int>(timeout.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
            pa_mainloop_dispatch(loop) < 0) {
            return ErrorReport("the sound server's main loop failed");
        }
        return {};
    }

    // A context or stream not made yet passes, because connect already waits through here before
    // the stream exists. States on the way to ready count as good too.
    Result<void> check_state() const {
        if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
            return pulse_error(pa_context_errno(context_.get()));
        }
        if (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) {
            return pulse_error(pa_context_errno(context_.get()));
        }
        return {};
    }

    // `ready` is tested first, so a condition already met succeeds even when the deadline has
    // passed or the preview is closing. The 50 ms steps set how soon `closing_` is noticed while
    // the server is silent.
    template <class Ready>
    Result<void> wait_until(Ready ready) {
        const auto deadline = Clock::now() + k_server_timeout;
        while (!ready()) {
            if (auto state = check_state(); !state) {
                return state;
            }
            if (Clock::now() >= deadline) {
                return pulse_error(PA_ERR_TIMEOUT);
            }
            if (closing_()) {
                return ErrorReport("the preview closed");
            }
            if (auto stepped = step(50ms); !stepped) {
                return stepped;
            }
        }
        return {};
    }

    // Takes over the operation and waits for it to end; null means the request could not be made.
    // The success flag is shared, so only one operation may be under way at a time. A cancelled
    // operation also leaves the running state, but without the callback reporting success, so it
    // counts as failed.
    Result<void> run(pa_operation* raw) {
        if (!raw) {
            return pulse_error(pa_context_errno(context_.get()));
        }
        OperationPtr operation(raw);
        op_success_ = false;
        if (auto finished = wait_until([&] { return pa_operation_get_state(raw) != PA_OPERATION_RUNNING; });
            !finished) {
            return finished;
        }
        if (!op_success_) {
            return pulse_error(pa_context_errno(context_.get()));
        }
        return {};
    }

    Result<void> connect() {
        if (!loop_) {
            return pulse_error(PA_ERR_INTERNAL);
        }
        context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "Galvony"));
        if (!context_) {
            return pulse_error(PA_ERR_INTERNAL);
        }
        // A desktop without a sound server stays without one: the preview never starts a server.
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return pulse_error(pa_context_errno(context_.get()));
        }
        if (auto ready = wait_until([&] { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }); !ready) {
            return ready;
        }
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = k_pcm_frames_per_second;
        spec.channels = 2;
        stream_.reset(pa_stream_new(context_.get(), "Clip preview", &spec, nullptr));
        if (!stream_) {
            return pulse_error(pa_context_errno(context_.get()));
        }
        // Set before the stream connects, so that the server's first request is not missed.
        pa_stream_set_write_callback(stream_.get(), &Output::on_request, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = k_buffer_frames * k_frame_bytes;
        attr.prebuf = 0;  // play as soon as started, silence on an underrun
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_NOT_MONOTONIC);
        if (pa_stream_connect_playback(stream_.get(), nullptr, &attr, flags, nullptr, nullptr) < 0) {
            return pulse_error(pa_context_errno(context_.get()));
        }
        // stream_ is set by now, so a stream the server refuses ends this wait through check_state
        // instead of at the timeout.
        return wait_until([&] { return pa_stream_get_state(stream_.get()) == PA_STREAM_READY; });
    }

    std::function<bool()> closing_;
    // Declared in teardown order: the stream before its context, the context before the loop.
    MainloopPtr loop_;
    ContextPtr context_;
    StreamPtr stream_;
    bool requested_ = false;
    bool op_success_ = false;
};

}  // namespace

// Alternates between two states: with nothing playing it blocks on the channel, and while playing
// it polls the channel and tops up the server's buffer. Whenever `playing` is set, `output` is set
// too; fill and the loop dereference both unchecked, so every failure path must clear them
// together.
void audio_out_thread(Channel<AudioOutMessage>& messages, const std::shared_ptr<DecodedAudio>& audio,
                      const std::shared_ptr<TrackGains>& gains) {
    std::unique_ptr<Output> output;
    std::vector<float> buffer;
    AudioOutMessage message;
    std::optional<AudioPlay> playing;
    std::uint64_t position = 0;

    // Any failure closes the output; the next play opens it again.
    auto fill = [&]() -> Result<void> {
        // Mixes exactly as much as the server takes now: with 480 frames free at position 1000 it
        // writes 960 floats and moves on to 1480. Nothing here stops at end_frame; the stream
        // keeps being fed until a message arrives.
        auto free = output->free_frames();
        if (!free) {
            return std::move(free.error());
        }
        if (*free == 0) {
            return {};
        }
        buffer.resize(*free * 2);
        audio_mix(buffer, audio->get(), *gains, position, playing->end_frame);
        if (auto written = output->write(buffer); !written) {
            return written;
        }
        position += *free;
        return {};
    };
    auto start = [&](const AudioPlay& range) {
        if (!output) {
            auto opened = Output::open([&messages] { return messages.closed(); });
            if (!opened) {
                if (!messages.closed()) {  // else the preview closed before the server answered
                    std::fprintf(stderr, "galvony: %s\n",
                                 ErrorReport(opened.error()).context("cannot open audio output").text().c_str());
                }
                return;
            }
            output = std::move(*opened);
        }
        // Both must be set before fill, which reads them. The order below matters as well: stop
        // drops what is left of an earlier range, fill loads the new one while the stream is
        // paused, and start then has sound ready.
        playing = range;
        position = range.start_frame;
        if (!output->stop() || !fill() || !output->start()) {
            output.reset();
            playing.reset();
        }
    };

    for (;;) {
        if (!playing) {
            if (messages.receive(message) == Received::closed) {
                break;
            }
            // A stop that arrives while nothing plays needs no action.
            if (const auto* range = std::get_if<AudioPlay>(&message)) {
                start(*range);
            }
            continue;
        }
        const Received got = messages.try_receive(message);
        if (got != Received::empty) {
            // Any message ends the current range, and so does a closed channel; a new play then
            // starts on the same open output.
            playing.reset();
            if (!output->stop()) {
                output.reset();  // the message goes with the output
                continue;
            }
            if (got == Received::closed) {
                break;
            }
            if (const auto* range = std::get_if<AudioPlay>(&message)) {
                start(*range);
            }
            continue;
        }
        // The wait may end without a request; fill then writes nothing if the buffer is full.
        if (!output->wait(k_event_wait) || !fill()) {
            output.reset();
            playing.reset();
        }
    }
}

AudioOut::AudioOut(std::shared_ptr<DecodedAudio> audio, std::shared_ptr<TrackGains> gains)
    : audio_(std::move(audio)), gains_(std::move(gains)) {}

// Closing the channel comes before the join: it ends the thread's loop and also any wait for the
// server, which asks whether the channel is closed. Joining first would hang.
AudioOut::~AudioOut() {
    if (channel_) {
        channel_->close();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The first play creates the channel and the thread; later ones only send. The thread holds its
// own references to the channel, the sound and the gains.
void AudioOut::play(Duration start, Duration end) {
    if (!channel_) {
        channel_ = std::make_shared<Channel<AudioOutMessage>>();
        try {
            thread_ = std::thread([channel = channel_, audio = audio_, gains = gains_] {
                set_current_thread_name("galvony-audio-out");
                audio_out_thread(*channel, audio, gains);
            });
        } catch (const std::system_error& error) {
            // The video plays on without sound; the next play tries again.
            std::fprintf(stderr, "galvony: cannot start the audio output: %s\n", error.what());
            // A set channel_ means the thread runs; left set here, later plays would send to a
            // channel nobody reads.
            channel_.reset();
            return;
        }
    }
    channel_->send(AudioPlay{duration_to_pcm_frame(start), duration_to_pcm_frame(end)});
}

void AudioOut::stop() {
    if (channel_) {
        channel_->send(AudioStop{});
    }
}

}  // namespace galvony::editor
