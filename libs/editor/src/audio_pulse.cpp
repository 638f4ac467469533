// Preview sound through a PulseAudio playback stream on the default output.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdio>
#include <system_error>

#include "galvony/editor/audio.h"
#include "galvony/platform/thread_name.h"

namespace galvony::editor {
namespace {

// The buffer the server holds for us; a volume change is heard within about this long.
constexpr std::uint32_t k_buffer_frames = k_pcm_frames_per_second / 20;
// Written at a time; the write blocks until the server has room, which paces the loop.
constexpr std::uint32_t k_chunk_frames = k_pcm_frames_per_second / 100;

struct SimpleFree {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using Output = std::unique_ptr<pa_simple, SimpleFree>;

ErrorReport pulse_error(int code) {
    return ErrorReport::from_code(pa_strerror(code), static_cast<std::uint32_t>(code));
}

Result<Output> open_output() {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = k_pcm_frames_per_second;
    spec.channels = 2;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = k_buffer_frames * 8;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    Output output(
        pa_simple_new(nullptr, "Galvony", PA_STREAM_PLAYBACK, nullptr, "Clip preview", &spec, nullptr, &attr, &error));
    if (!output) {
        return pulse_error(error).context("cannot open audio output");
    }
    return output;
}

// Drops what the server still holds, so a stop is heard at once.
bool stop_output(Output& output) {
    int error = 0;
    if (output && pa_simple_flush(output.get(), &error) < 0) {
        output.reset();
        return false;
    }
    return true;
}

}  // namespace

void audio_out_thread(Channel<AudioOutMessage>& messages, const std::shared_ptr<DecodedAudio>& audio,
                      const std::shared_ptr<TrackGains>& gains) {
    Output output;
    std::vector<float> chunk(std::size_t{k_chunk_frames} * 2);
    AudioOutMessage message;
    std::optional<AudioPlay> playing;
    std::uint64_t position = 0;

    auto start = [&](const AudioPlay& range) {
        if (!output) {
            auto opened = open_output();
            if (!opened) {
                std::fprintf(stderr, "galvony: %s\n", opened.error().text().c_str());
                playing.reset();
                return;
            }
            output = std::move(*opened);
        }
        if (!stop_output(output)) {
            playing.reset();
            return;
        }
        playing = range;
        position = range.start_frame;
    };

    for (;;) {
        if (!playing) {
            if (messages.receive(message) == Received::closed) {
                break;
            }
            if (const auto* range = std::get_if<AudioPlay>(&message)) {
                start(*range);
            }
            continue;
        }
        const Received got = messages.try_receive(message);
        if (got != Received::empty) {
            const bool stopped = stop_output(output);
            playing.reset();
            if (got == Received::closed) {
                break;
            }
            if (const auto* range = std::get_if<AudioPlay>(&message); range && stopped) {
                start(*range);
            }
            continue;
        }
        audio_mix(chunk, audio->get(), *gains, position, playing->end_frame);
        int error = 0;
        if (pa_simple_write(output.get(), chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
            output.reset();
            playing.reset();
            continue;
        }
        position += k_chunk_frames;
    }
}

AudioOut::AudioOut(std::shared_ptr<DecodedAudio> audio, std::shared_ptr<TrackGains> gains)
    : audio_(std::move(audio)), gains_(std::move(gains)) {}

AudioOut::~AudioOut() {
    if (channel_) {
        channel_->close();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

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
