/*
 * Computes a short two-note chime from formulas, wraps it in a WAV header and plays it through
 * PulseAudio. The image is built once per process and shared by reference count: chime_play takes
 * a reference and hands it to a detached thread, which sends the samples behind the header to the
 * sound server and waits until they have been played. A failure on that path just ends the
 * playback.
 */
#include "chime.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "galvony/platform/thread_name.h"

namespace galvony {

namespace {

constexpr std::size_t k_header_bytes = 44;

// Rises linearly over the first 5 ms, so a note starts without a click, and decays with a time
// constant of 60 ms. At 2.5 ms the factor is 0.5 * exp(-0.042), about 0.48.
float envelope(float tau) { return std::min(tau / 0.005f, 1.0f) * std::exp(-tau / 0.06f); }

// A tone with its octave at a quarter of its amplitude; the angular factors are 2 pi f as floats.
float note(float omega, float omega_octave, float tau) {
    return (std::sin(omega * tau) + 0.25f * std::sin(omega_octave * tau)) * envelope(tau);
}

// The low byte goes first, as RIFF demands, whatever the machine's own order: 44100 (0xAC44)
// becomes 44 AC.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put_u16(out, static_cast<std::uint16_t>(value & 0xffff));
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

struct SimpleFree {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};

void play_blocking(const std::shared_ptr<const std::vector<std::uint8_t>>& wav) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = k_chime_rate;
    spec.channels = 1;
    int error = 0;
    std::unique_ptr<pa_simple, SimpleFree> stream(
        pa_simple_new(nullptr, "Galvony", PA_STREAM_PLAYBACK, nullptr, "Clip saved", &spec, nullptr, nullptr, &error));
    if (!stream) return;
    // The stream takes bare samples in the format given by spec; the header would be heard as
    // noise.
    const std::uint8_t* samples = wav->data() + k_header_bytes;
    const std::size_t bytes = wav->size() - k_header_bytes;
    if (pa_simple_write(stream.get(), samples, bytes, &error) < 0) return;
    // Freeing the stream drops what is still buffered, so the end of the chime needs this wait.
    pa_simple_drain(stream.get(), &error);
}

}  // namespace

std::vector<std::int16_t> chime_samples(std::size_t first, std::size_t end) {
    std::vector<std::int16_t> out;
    out.reserve(end > first ? end - first : 0);
    for (std::size_t i = first; i < end; ++i) {
        const float t = static_cast<float>(i) / 44100.0f;
        float s = note(8284.3798828125f, 16568.759765625f, t);
        // The second note starts at sample 3087 (0.07 * 44100) over the tail of the first. Before
        // that its tau, and so its envelope, would be negative.
        if (t >= 0.07f) s += note(11058.40625f, 22116.8125f, t - 0.07f);
        const float scaled = std::clamp(s * 0.22f * 32767.0f, -32767.0f, 32767.0f);
        out.push_back(static_cast<std::int16_t>(scaled));
    }
    return out;
}

std::vector<std::uint8_t> chime_wav() {
    const auto samples = chime_samples(0, k_chime_samples);
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(k_header_bytes + data_bytes);
    put_tag(out, "RIFF");
    // The RIFF size leaves out its own tag and size field: 28224 data bytes give 28260 in an image
    // of 28268.
    put_u32(out, 36 + data_bytes);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, k_chime_rate);
    put_u32(out, k_chime_rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, data_bytes);
    for (const auto sample : samples) put_u16(out, static_cast<std::uint16_t>(sample));
    return out;
}

std::shared_ptr<const std::vector<std::uint8_t>> chime_init() {
    static std::once_flag once;
    static std::shared_ptr<const std::vector<std::uint8_t>> buffer;
    std::call_once(once, [] { buffer = std::make_shared<const std::vector<std::uint8_t>>(chime_wav()); });
    return buffer;
}

void chime_play() {
    // The player holds its own reference: the process may end its statics while the sound still plays.
    auto wav = chime_init();
    // Without a thread there is no sound; the clip is saved all the same.
    static_cast<void>(start_detached_thread({}, [wav = std::move(wav)] { play_blocking(wav); }));
}

}  // namespace galvony
