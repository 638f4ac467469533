// The editor's clip reader on any file of the clips folder: opening it, its information, and reading
// pictures and sound as the player and the export do, then again after a seek to the start, then its whole
// sound decoded. Every sample that comes back must be what its kind promises.

#include <sched.h>

#include <algorithm>
#include <cmath>

#include "fuzz_support.h"
#include "galvony/editor/audio.h"
#include "galvony/editor/media.h"

namespace {

// Enough to pass the first pictures and sound packets of a small clip without letting one input run
// for long.
constexpr int k_samples_per_pass = 40;
constexpr std::uint32_t k_widest_output = 64;

void read_samples(galvony::editor::ClipReader& reader, std::uint32_t width, std::uint32_t height) {
    using namespace galvony::editor;
    for (int i = 0; i < k_samples_per_pass; ++i) {
        auto outcome = media_read_sample(reader, k_any_stream);
        if (!outcome || std::holds_alternative<EndOfStream>(*outcome)) {
            return;
        }
        const MediaSample& sample = std::get<MediaSample>(*outcome);
        FUZZ_CHECK(sample.time.count() >= 0);
        if (sample.is_video()) {
            FUZZ_CHECK(sample.stream == reader.video_stream);
            auto rgb = frame_to_cpu(sample, width, height);
            FUZZ_CHECK(rgb.has_value());
            FUZZ_CHECK(rgb->size() == std::size_t{width} * height * 3);
        } else {
            // 16-bit stereo: four bytes a sample frame.
            FUZZ_CHECK(sample.pcm().size() % 4 == 0);
            FUZZ_CHECK(std::any_of(reader.audio.begin(), reader.audio.end(),
                                   [&](const AudioEntry& entry) { return entry.stream == sample.stream; }));
        }
    }
}

// The decoders start a thread for each core with every clip opened, and each input opens two. On one
// core they start none: the fuzzer runs one input at a time, and starting and stopping threads, on a
// busy machine above all, cost far more than decoding a few small pictures.
bool on_one_core() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::max(sched_getcpu(), 0), &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

}  // namespace

int fuzz_clip_reader(const std::uint8_t* data, std::size_t size) {
    using namespace galvony::editor;
    [[maybe_unused]] static const bool pinned = on_one_core();
    static FuzzFile file;
    file.write(fuzz_text(data, size));

    auto reader = media_open_clip(file.path());
    if (!reader) {
        return 0;
    }
    auto info = media_duration(file.path(), *reader);
    if (!info) {
        return 0;
    }
    FUZZ_CHECK(info->track_kinds.size() == reader->audio.size());
    FUZZ_CHECK(info->duration.count() >= 0);
    FUZZ_CHECK(std::isfinite(info->fps) && info->fps > 0);

    // The player's output size (even sides, the clip's aspect), kept small.
    const std::uint32_t width = std::max<std::uint32_t>(std::min(info->width, k_widest_output) & ~1u, 2);
    const std::uint64_t scaled = std::uint64_t{width} * info->height / std::max<std::uint32_t>(info->width, 1);
    const auto height =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, 4096)) & ~1u, 2);

    std::vector<std::uint32_t> streams{reader->video_stream};
    for (const AudioEntry& entry : reader->audio) {
        streams.push_back(entry.stream);
    }
    if (!media_select_streams(*reader, streams)) {
        return 0;
    }
    FUZZ_CHECK(
        media_set_video_output(*reader, media_video_output_type(VideoSubtype::rgb32, width, height)).has_value());
    read_samples(*reader, width, height);
    if (media_seek(*reader, Duration(0))) {
        read_samples(*reader, width, height);
    }

    // The whole sound, as the player and the export decode it. However the file stamps its sound, each run of
    // held sound starts past the last one's end, and nothing is held past the clip's length and a second.
    auto tracks = clip_audio_decode(file.path());
    if (!tracks) {
        return 0;
    }
    const std::uint64_t limit = duration_to_pcm_frame(info->duration) + k_pcm_frames_per_second;
    for (const PcmTrack& track : *tracks) {
        const std::uint64_t held = track.samples.size() / 2;
        FUZZ_CHECK(track.samples.size() % 2 == 0);
        for (std::size_t k = 0; k < track.runs.size(); ++k) {
            FUZZ_CHECK(track.runs[k].held <= held);
            if (k > 0) {
                const PcmRun& before = track.runs[k - 1];
                FUZZ_CHECK(track.runs[k].held > before.held);
                FUZZ_CHECK(track.runs[k].at > before.at + (track.runs[k].held - before.held));
            }
        }
        FUZZ_CHECK(pcm_frames(track) >= held);
        FUZZ_CHECK(pcm_frames(track) <= limit);
    }
    return 0;
}
