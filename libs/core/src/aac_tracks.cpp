// A clip's sound tracks encoded in segments on several threads, silence answered without the encoder.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "galvony/core/aac.h"
#include "galvony/platform/thread_priority.h"

namespace galvony::core {

namespace {

using Block = std::array<std::uint8_t, k_aac_block_bytes>;

std::uint64_t blocks_for(std::uint64_t bytes) { return (bytes + k_aac_block_bytes - 1) / k_aac_block_bytes; }

bool all_zero(const Block& block) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < block.size(); i += sizeof any) {
        std::uint64_t word;
        std::memcpy(&word, block.data() + i, sizeof word);
        any |= word;
    }
    return any == 0;
}

// One track to encode: its PCM from the clip start, a block at a time, zeros past its end.
struct TrackInput {
    std::uint64_t start = 0;
    std::uint64_t blocks = 0;  // 0: an empty track, no encoder
    std::function<void(std::uint64_t block, Block& into)> read;
    std::vector<std::uint8_t> zero;      // per block, from the scan; bytes, as threads fill them side by side
    std::optional<std::size_t> same_as;  // the input whose frames are this one's too
};

// Bytes [at, at + size) of a track laid out as `lead_bytes` of zeros and then `bytes` from `read`.
TrackInput track_input(std::uint64_t start, std::uint64_t lead_bytes, std::uint64_t bytes,
                       std::function<void(std::uint64_t at, std::span<std::uint8_t> into)> read) {
    TrackInput input;
    input.start = start;
    const std::uint64_t end = lead_bytes + bytes;
    input.blocks = blocks_for(end);
    input.read = [lead_bytes, end, read = std::move(read)](std::uint64_t block, Block& into) {
        const std::uint64_t first = block * k_aac_block_bytes;
        const std::uint64_t from = std::clamp(lead_bytes, first, first + into.size());
        const std::uint64_t to = std::clamp(end, from, first + into.size());
        std::memset(into.data(), 0, from - first);
        if (to > from) {
            read(from - lead_bytes, std::span(into.data() + (from - first), to - from));
        }
        std::memset(into.data() + (to - first), 0, first + into.size() - to);
    };
    return input;
}

TrackInput source_input(const TrackSnapshot& track) {
    return track_input(
        track.clip_start, track.lead * k_frame_bytes, track.length,
        [&track](std::uint64_t at, std::span<std::uint8_t> into) { track_snapshot_read(track, at, into); });
}

TrackInput bytes_input(std::uint64_t start, const Bytes& pcm) {
    return track_input(start, 0, pcm.size(), [&pcm](std::uint64_t at, std::span<std::uint8_t> into) {
        std::memcpy(into.data(), pcm.data() + at, into.size());
    });
}

// The sum of the sources, saturated per sample as the whole-clip mix is. A block where every source is
// silent is silent; one where sounds cancel out is merely encoded.
TrackInput mix_input(std::uint64_t start, const std::vector<TrackInput*>& sources) {
    TrackInput input;
    input.start = start;
    for (const TrackInput* source : sources) {
        input.blocks = std::max(input.blocks, source->blocks);
    }
    input.zero.assign(input.blocks, 1);
    for (const TrackInput* source : sources) {
        for (std::uint64_t b = 0; b < source->blocks; ++b) {
            input.zero[b] &= source->zero[b];
        }
    }
    input.read = [sources](std::uint64_t block, Block& into) {
        std::array<std::int32_t, k_aac_block_bytes / 2> sum{};
        Block pcm;
        for (const TrackInput* source : sources) {
            if (block >= source->blocks || source->zero[block]) {
                continue;
            }
            source->read(block, pcm);
            for (std::size_t i = 0; i < sum.size(); ++i) {
                sum[i] += static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
            }
        }
        for (std::size_t i = 0; i < sum.size(); ++i) {
            const auto value = static_cast<std::uint16_t>(std::clamp(sum[i], -32768, 32767));
            into[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
            into[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    };
    return input;
}

// Runs `job(0 .. count - 1)` on up to `threads` threads below the recorder's priority, so a save never
// takes the cores the recorder needs to keep its frame rate. Jobs are taken in order, so when one fails
// every job before it has started and will finish: the first error in job order is always among the
// results.
Result<void> run_jobs(std::size_t count, unsigned threads, const std::function<Result<void>(std::size_t)>& job) {
    std::vector<std::optional<Result<void>>> results(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto worker = [&] {
        for (;;) {
            const std::size_t index = next.fetch_add(1);
            if (index >= count || failed.load()) {
                return;
            }
            results[index] = job(index);
            if (!*results[index]) {
                failed.store(true);
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t wanted = std::min<std::size_t>(std::max(threads, 1u), count);
        for (std::size_t i = 0; i < wanted; ++i) {
            try {
                helpers.emplace_back([&worker] {
                    lower_current_thread_priority(k_aac_encode_nice_steps);
                    worker();
                });
            } catch (const std::system_error&) {
                break;  // fewer helpers only means a slower save
            }
        }
        if (helpers.empty()) {
            const int previous = lower_current_thread_priority(k_aac_encode_nice_steps);
            worker();
            restore_current_thread_priority(previous);
        }
    }
    for (auto& result : results) {
        if (!result) {
            break;
        }
        if (!*result) {
            return std::move(*result).error();
        }
    }
    return {};
}

// Frames [first, end) of one track; the last segment of a track also takes what the encoder gives out at
// the end of the stream.
struct Segment {
    std::size_t input = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    bool last = false;
    std::vector<SharedBytes> frames;
};

// A frame made only from silent blocks. The first and the last frame of a track are always encoded:
// the first carries the encoder's start, the last leads into the frames the end of the stream gives.
std::vector<bool> silent_frames(const TrackInput& input) {
    const std::uint64_t n = input.blocks;
    std::vector<std::uint64_t> sounding(n + 1, 0);  // blocks with sound before each index
    for (std::uint64_t b = 0; b < n; ++b) {
        sounding[b + 1] = sounding[b] + (input.zero[b] ? 0 : 1);
    }
    std::vector<bool> silent(n, false);
    for (std::uint64_t k = 1; k + 1 < n; ++k) {
        const std::uint64_t from = k > k_aac_reach_back_blocks ? k - k_aac_reach_back_blocks : 0;
        const std::uint64_t to = std::min(n, k + k_aac_reach_ahead_blocks + 1);
        silent[k] = sounding[to] == sounding[from];
    }
    return silent;
}

// The runs of frames to encode, each as [first, end).
std::vector<std::pair<std::uint64_t, std::uint64_t>> sounding_runs(const std::vector<bool>& silent) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    const std::uint64_t n = silent.size();
    for (std::uint64_t k = 0; k < n;) {
        if (silent[k]) {
            ++k;
            continue;
        }
        std::uint64_t end = k;
        while (end < n && !silent[end]) {
            ++end;
        }
        runs.emplace_back(k, end);
        k = end;
    }
    return runs;
}

// Cuts every run into pieces of about equal length, about one piece per thread over all runs.
std::vector<Segment> plan_segments(const std::vector<std::vector<bool>>& silent, unsigned threads) {
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> runs;
    std::uint64_t work = 0;
    for (const auto& frames : silent) {
        runs.push_back(sounding_runs(frames));
        for (const auto& [first, end] : runs.back()) {
            work += end - first;
        }
    }
    const std::uint64_t share = (work + std::max(threads, 1u) - 1) / std::max(threads, 1u);
    const std::uint64_t target = std::max(k_aac_min_segment_blocks, share);
    std::vector<Segment> segments;
    for (std::size_t input = 0; input < runs.size(); ++input) {
        for (const auto& [first, end] : runs[input]) {
            const std::uint64_t pieces = (end - first + target - 1) / target;
            const std::uint64_t length = (end - first + pieces - 1) / pieces;
            for (std::uint64_t at = first; at < end; at += length) {
                const std::uint64_t to = std::min(end, at + length);
                segments.push_back({input, at, to, to == silent[input].size(), {}});
            }
        }
    }
    return segments;
}

Result<SharedBytes> received_frame(AacCodec& codec, bool& got) {
    auto received = codec.receive_frame();
    if (!received) {
        return std::move(received).error();
    }
    got = received->has_value();
    if (!got) {
        return SharedBytes();
    }
    if ((*received)->empty()) {
        return ErrorReport("AAC encoder returned no sample");
    }
    return std::make_shared<const Bytes>(std::move(**received));
}

Result<void> encode_segment(const AacCodecFactory& factory, const TrackInput& input, Segment& segment) {
    auto opened = factory();
    if (!opened) {
        return std::move(opened).error();
    }
    AacCodec& codec = **opened;
    const std::uint64_t from = segment.first > k_aac_run_in_blocks ? segment.first - k_aac_run_in_blocks : 0;
    std::uint64_t frame = from;  // a fresh encoder's frame j is the track's frame from + j
    const auto drain = [&]() -> Result<void> {
        for (;;) {
            bool got = false;
            auto received = received_frame(codec, got);
            if (!received) {
                return std::move(received).error();
            }
            if (!got) {
                return {};
            }
            if (frame >= segment.first && (segment.last || frame < segment.end)) {
                segment.frames.push_back(std::move(*received));
            }
            ++frame;
        }
    };
    Block block;
    for (std::uint64_t b = from; b < input.blocks && (segment.last || frame < segment.end); ++b) {
        input.read(b, block);
        if (auto sent = codec.send_block(block); !sent) {
            return sent;
        }
        if (auto drained = drain(); !drained) {
            return drained;
        }
    }
    if (segment.last || frame < segment.end) {
        if (auto ended = codec.send_end(); !ended) {
            return ended;
        }
        if (auto drained = drain(); !drained) {
            return drained;
        }
    }
    if (!segment.last && segment.frames.size() != segment.end - segment.first) {
        return ErrorReport("AAC encoder returned too few frames");
    }
    return {};
}

// The packet every further silent frame is: what a fresh encoder makes of silence once past its first
// frame.
Result<SharedBytes> silent_packet(const AacCodecFactory& factory) {
    const Block zeros{};
    TrackInput input;
    input.blocks = k_aac_run_in_blocks;
    input.read = [&zeros](std::uint64_t, Block& into) { into = zeros; };
    Segment probe{0, 1, k_aac_run_in_blocks, false, {}};
    if (auto encoded = encode_segment(factory, input, probe); !encoded) {
        return std::move(encoded).error();
    }
    return probe.frames.back();
}

// Finds which blocks hold sound, reading in runs of the shortest segment's length on the encoding threads. Inputs
// whose silence is known already are left as they are.
void scan_inputs(std::vector<TrackInput>& inputs, unsigned threads) {
    struct Scan {
        std::size_t input;
        std::uint64_t first;
    };
    std::vector<Scan> scans;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].zero.size() == inputs[i].blocks) {
            continue;
        }
        inputs[i].zero.assign(inputs[i].blocks, 0);
        for (std::uint64_t b = 0; b < inputs[i].blocks; b += k_aac_min_segment_blocks) {
            scans.push_back({i, b});
        }
    }
    static_cast<void>(run_jobs(scans.size(), threads, [&](std::size_t j) -> Result<void> {
        TrackInput& input = inputs[scans[j].input];
        Block block;
        const std::uint64_t end = std::min(input.blocks, scans[j].first + k_aac_min_segment_blocks);
        for (std::uint64_t b = scans[j].first; b < end; ++b) {
            input.read(b, block);
            input.zero[b] = all_zero(block) ? 1 : 0;
        }
        return {};
    }));
}

Result<std::vector<AacTrack>> encode_inputs(const AacCodecFactory& codec, const std::vector<TrackInput>& inputs,
                                            unsigned threads) {
    std::vector<std::vector<bool>> silent(inputs.size());
    bool any_silent = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].same_as) {
            continue;
        }
        silent[i] = silent_frames(inputs[i]);
        any_silent = any_silent || std::find(silent[i].begin(), silent[i].end(), true) != silent[i].end();
    }
    std::vector<Segment> segments = plan_segments(silent, threads);
    // The packet of silence is made on an encoding thread too, first, so its failure comes first.
    SharedBytes silence;
    const std::size_t probes = any_silent ? 1 : 0;
    if (auto encoded = run_jobs(probes + segments.size(), threads,
                                [&](std::size_t j) -> Result<void> {
                                    if (j < probes) {
                                        auto made = silent_packet(codec);
                                        if (!made) {
                                            return std::move(made).error();
                                        }
                                        silence = std::move(*made);
                                        return {};
                                    }
                                    Segment& segment = segments[j - probes];
                                    return encode_segment(codec, inputs[segment.input], segment);
                                });
        !encoded) {
        return std::move(encoded).error();
    }

    std::vector<AacTrack> tracks(inputs.size());
    auto segment = segments.begin();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        AacTrack& track = tracks[i];
        const auto add = [&](SharedBytes data) {
            track.push_back({position_to_time(inputs[i].start + k_aac_block_frames * track.size()), std::move(data)});
        };
        for (; segment != segments.end() && segment->input == i; ++segment) {
            while (track.size() < segment->first) {
                add(silence);
            }
            for (SharedBytes& data : segment->frames) {
                add(std::move(data));
            }
        }
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].same_as) {
            tracks[i] = tracks[*inputs[i].same_as];
        }
    }
    return tracks;
}

}  // namespace

Result<std::vector<AacTrack>> encode_audio_tracks(const AacCodecFactory& codec, const std::optional<Bytes>& mix,
                                                  std::span<const TrackSnapshot, k_track_count> tracks,
                                                  unsigned threads) {
    std::vector<TrackInput> inputs;
    inputs.reserve(1 + k_track_count);
    inputs.push_back(mix ? bytes_input(tracks[0].clip_start, *mix) : TrackInput{});
    for (const TrackSnapshot& track : tracks) {
        inputs.push_back(source_input(track));
    }
    scan_inputs(inputs, threads);
    return encode_inputs(codec, inputs, threads);
}

Result<std::vector<AacTrack>> encode_clip_sound(const AacCodecFactory& codec,
                                                std::span<const TrackSnapshot, k_track_count> tracks,
                                                unsigned threads) {
    std::vector<TrackInput> inputs(1 + k_track_count);
    for (std::size_t i = 0; i < k_track_count; ++i) {
        inputs[1 + i] = source_input(tracks[i]);
    }
    scan_inputs(inputs, threads);
    std::vector<TrackInput*> sources;
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        sources.push_back(&inputs[i]);
    }
    inputs[0] = mix_input(tracks[0].clip_start, sources);
    // With one source sounding, the mix is its PCM to the byte: the same frames serve both tracks.
    for (std::size_t i = 1; i < inputs.size() && inputs[0].blocks > 0; ++i) {
        const bool others_silent = std::all_of(sources.begin(), sources.end(), [&](const TrackInput* other) {
            return other == &inputs[i] ||
                   std::all_of(other->zero.begin(), other->zero.end(), [](std::uint8_t zero) { return zero != 0; });
        });
        if (others_silent && inputs[i].blocks == inputs[0].blocks && inputs[i].start == inputs[0].start) {
            inputs[0].same_as = i;
            break;
        }
    }
    return encode_inputs(codec, inputs, threads);
}

}  // namespace galvony::core
