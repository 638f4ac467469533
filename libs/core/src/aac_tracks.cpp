// A clip's sound tracks encoded in segments on several threads, silence answered without the encoder.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "galvony/core/aac.h"

namespace galvony::core {

namespace {

using Block = std::array<std::uint8_t, k_aac_block_bytes>;

std::uint64_t blocks_for(std::uint64_t bytes) { return (bytes + k_aac_block_bytes - 1) / k_aac_block_bytes; }

// One track to encode: its PCM from the clip start, a block at a time, zeros past its end.
struct TrackInput {
    std::uint64_t start = 0;
    std::uint64_t blocks = 0;  // 0: an empty track, no encoder
    std::function<void(std::uint64_t block, Block& into)> read;
    std::function<bool(std::uint64_t block)> silent;  // whether a block is all zeros, without reading it out
    std::vector<std::uint8_t> zero;      // per block, from the scan; bytes, as threads fill them side by side
    std::optional<std::size_t> same_as;  // the input whose frames are this one's too
};

// The byte range of `block`, clipped to the bytes [lead_bytes, end) a track holds, as offsets into those bytes.
std::pair<std::uint64_t, std::uint64_t> held_in_block(std::uint64_t block, std::uint64_t lead_bytes,
                                                      std::uint64_t end) {
    const std::uint64_t first = block * k_aac_block_bytes;
    const std::uint64_t from = std::clamp(lead_bytes, first, first + k_aac_block_bytes);
    const std::uint64_t to = std::clamp(end, from, first + k_aac_block_bytes);
    return {from - lead_bytes, to - lead_bytes};
}

// Bytes [at, at + size) of a track laid out as `lead_bytes` of zeros, then `bytes` from `read`, then
// `trail_bytes` of zeros.
TrackInput track_input(std::uint64_t start, std::uint64_t lead_bytes, std::uint64_t bytes, std::uint64_t trail_bytes,
                       std::function<void(std::uint64_t at, std::span<std::uint8_t> into)> read,
                       std::function<bool(std::uint64_t at, std::uint64_t size)> silent) {
    TrackInput input;
    input.start = start;
    const std::uint64_t end = lead_bytes + bytes;
    input.blocks = blocks_for(end + trail_bytes);
    input.silent = [lead_bytes, end, silent = std::move(silent)](std::uint64_t block) {
        const auto [from, to] = held_in_block(block, lead_bytes, end);
        return to == from || silent(from, to - from);
    };
    input.read = [lead_bytes, end, read = std::move(read)](std::uint64_t block, Block& into) {
        const auto [from, to] = held_in_block(block, lead_bytes, end);
        const std::uint64_t skip = lead_bytes + from - block * k_aac_block_bytes;  // leading zeros in the block
        std::memset(into.data(), 0, skip);
        if (to > from) {
            read(from, std::span(into.data() + skip, to - from));
        }
        std::memset(into.data() + skip + (to - from), 0, into.size() - skip - (to - from));
    };
    return input;
}

TrackInput source_input(const TrackSnapshot& track) {
    return track_input(
        track.clip_start, track.lead * k_frame_bytes, track.length, track.trail * k_frame_bytes,
        [&track](std::uint64_t at, std::span<std::uint8_t> into) { track_snapshot_read(track, at, into); },
        [&track](std::uint64_t at, std::uint64_t size) { return track_snapshot_silent(track, at, size); });
}

TrackInput bytes_input(std::uint64_t start, const Bytes& pcm) {
    return track_input(
        start, 0, pcm.size(), 0,
        [&pcm](std::uint64_t at, std::span<std::uint8_t> into) {
            std::memcpy(into.data(), pcm.data() + at, into.size());
        },
        [&pcm](std::uint64_t at, std::uint64_t size) { return all_zero(std::span(pcm.data() + at, size)); });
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

// Starts up to `threads` threads running `worker`. They start at the caller's priority and stay there: a
// user waits for the save, and on a machine a game keeps busy anything lower gets next to no CPU. The
// recorder keeps its frames by standing above both. When none can start, the caller runs `worker` itself
// before this returns.
std::vector<std::jthread> start_workers(std::size_t threads, const std::function<void()>& worker) {
    std::vector<std::jthread> started;
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            started.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // fewer threads only means a slower save
        }
    }
    if (started.empty() && threads > 0) {
        worker();
    }
    return started;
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

// Where the clip's time is cut: stretches that shrink towards the end, so that the threads run out of work
// together, and never longer than an eighth of the clip, so that the file is written while the rest is
// encoded. Each stretch is one segment of every track sounding in it.
std::vector<std::uint64_t> plan_cuts(std::uint64_t frames, std::uint64_t work, unsigned threads) {
    std::vector<std::uint64_t> cuts;
    if (frames == 0) {
        return cuts;
    }
    const double tracks = static_cast<double>(work) / static_cast<double>(frames);
    const std::uint64_t longest = std::max(k_aac_min_stretch_blocks, (frames + 7) / 8);
    for (std::uint64_t at = 0; at < frames;) {
        const double share = static_cast<double>(frames - at) * tracks / (2.0 * std::max(threads, 1u));
        const auto length = std::clamp(static_cast<std::uint64_t>(std::ceil(share)), k_aac_min_stretch_blocks, longest);
        at = std::min(frames, at + length);
        cuts.push_back(at);
    }
    return cuts;
}

// Every run cut where the clip is cut, unless a piece would be shorter than k_aac_min_segment_blocks; in the
// order the encoding threads take them: by time, then by track, so the earliest frames are ready first.
std::vector<Segment> plan_segments(const std::vector<std::vector<bool>>& silent, unsigned threads) {
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> runs;
    std::uint64_t work = 0;
    std::uint64_t frames = 0;
    for (const auto& track : silent) {
        runs.push_back(sounding_runs(track));
        frames = std::max<std::uint64_t>(frames, track.size());
        for (const auto& [first, end] : runs.back()) {
            work += end - first;
        }
    }
    const std::vector<std::uint64_t> cuts = plan_cuts(frames, work, threads);
    std::vector<Segment> segments;
    for (std::size_t input = 0; input < runs.size(); ++input) {
        for (const auto& [first, end] : runs[input]) {
            std::uint64_t at = first;
            for (auto cut = std::upper_bound(cuts.begin(), cuts.end(), first); cut != cuts.end() && *cut < end; ++cut) {
                if (*cut - at >= k_aac_min_segment_blocks && end - *cut >= k_aac_min_segment_blocks) {
                    segments.push_back({input, at, *cut, false, {}});
                    at = *cut;
                }
            }
            segments.push_back({input, at, end, end == silent[input].size(), {}});
        }
    }
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.first < b.first; });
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

// An encoder kept by a thread from one segment to the next, so that its rate control starts the next one
// settled: a fresh encoder spends its first few hundred frames finding its rate, at several times the cost
// of each. The run-in gives it the sound before the segment; what it still held of the last segment, and
// what it makes of the run-in, is dropped.
struct ThreadCodec {
    std::unique_ptr<AacCodec> codec;
    std::uint64_t sent = 0;      // blocks given to the encoder
    std::uint64_t received = 0;  // frames it gave back, the frame of sent block k being frame k
};

// What a segment fails with when the encoding stops under way.
ErrorReport stopped_error() { return ErrorReport("sound encoding stopped"); }

Result<void> encode_segment(const AacCodecFactory& factory, ThreadCodec& kept, const TrackInput& input,
                            Segment& segment, const std::function<bool()>& stopped = {}) {
    const std::uint64_t from = segment.first > k_aac_run_in_blocks ? segment.first - k_aac_run_in_blocks : 0;
    // The track's first frame carries the encoder's start: only a fresh encoder makes it.
    if (!kept.codec || from == 0) {
        auto opened = factory();
        if (!opened) {
            return std::move(opened).error();
        }
        kept = ThreadCodec{std::move(*opened)};
    }
    // Whatever fails, the encoder is left in no known state; and after the end of a stream it takes no more.
    std::unique_ptr<AacCodec> codec = std::move(kept.codec);
    const std::uint64_t base = kept.sent;  // the block at `from`
    std::uint64_t frame = from;            // the next frame of this segment to come back
    const auto drain = [&]() -> Result<void> {
        for (;;) {
            bool got = false;
            auto received = received_frame(*codec, got);
            if (!received) {
                return std::move(received).error();
            }
            if (!got) {
                return {};
            }
            if (kept.received++ < base) {
                continue;  // the end of the segment before
            }
            if (frame >= segment.first && (segment.last || frame < segment.end)) {
                segment.frames.push_back(std::move(*received));
            }
            ++frame;
        }
    };
    Block block;
    for (std::uint64_t b = from; b < input.blocks && (segment.last || frame < segment.end); ++b) {
        if (stopped && stopped()) {
            return stopped_error();
        }
        input.read(b, block);
        if (auto sent = codec->send_block(block); !sent) {
            return sent;
        }
        ++kept.sent;
        if (auto drained = drain(); !drained) {
            return drained;
        }
    }
    if (segment.last || frame < segment.end) {
        if (auto ended = codec->send_end(); !ended) {
            return ended;
        }
        if (auto drained = drain(); !drained) {
            return drained;
        }
    } else {
        kept.codec = std::move(codec);
    }
    if (!segment.last && segment.frames.size() != segment.end - segment.first) {
        return ErrorReport("AAC encoder returned too few frames");
    }
    return {};
}

static_assert(k_aac_run_in_blocks >= 2, "the packet of silence is a frame of a run-in past its first");

// The packet every further silent frame is: what a fresh encoder makes of silence once past its first
// frame.
Result<SharedBytes> silent_packet(const AacCodecFactory& factory) {
    const Block zeros{};
    TrackInput input;
    input.blocks = k_aac_run_in_blocks;
    input.read = [&zeros](std::uint64_t, Block& into) { into = zeros; };
    Segment probe{0, 1, k_aac_run_in_blocks, false, {}};
    ThreadCodec fresh;
    if (auto encoded = encode_segment(factory, fresh, input, probe); !encoded) {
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
    std::atomic<std::size_t> next{0};
    const std::function<void()> worker = [&] {
        for (std::size_t j = next++; j < scans.size(); j = next++) {
            TrackInput& input = inputs[scans[j].input];
            const std::uint64_t end = std::min(input.blocks, scans[j].first + k_aac_min_segment_blocks);
            for (std::uint64_t b = scans[j].first; b < end; ++b) {
                input.zero[b] = input.silent(b) ? 1 : 0;
            }
        }
    };
    start_workers(std::min<std::size_t>(std::max(threads, 1u), scans.size()), worker);
}

}  // namespace

// A clip's tracks with their segments, and the threads that encode them.
struct ClipSoundEncoding::State {
    AacCodecFactory codec;
    std::vector<TrackInput> inputs;
    std::vector<Segment> segments;                   // in the order the threads take them
    std::vector<std::vector<std::size_t>> by_input;  // each input's segments by their first frame
    bool probe = false;                              // job 0 makes the packet of silence
    // Jobs in track order, which is the order failures are told in: the packet of silence, then each track's
    // segments by time. The threads take them in time order, so which of two failing jobs fails first is
    // chance; the one earlier in track order is the answer every time.
    std::vector<std::size_t> by_rank;
    std::vector<std::size_t> rank;  // per job, its place in by_rank

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Result<void>>> results;  // per job, once it has ended
    std::size_t ended = 0;
    SharedBytes silence;
    std::atomic<std::size_t> next{0};
    // The lowest rank that has failed: only the jobs after it in track order are skipped, so that every job
    // before it still runs and a failure earlier in track order is still found.
    std::atomic<std::size_t> failed_rank{std::numeric_limits<std::size_t>::max()};
    std::atomic<bool> abandoned{false};  // no one waits for the rest
    std::function<void()> worker;
    std::vector<std::jthread> threads;  // last: joined before the rest goes

    std::size_t jobs() const { return results.size(); }
    std::size_t job_of_segment(std::size_t s) const { return (probe ? 1 : 0) + s; }
    // The input whose frames a track has: its own, or those of the source it equals.
    std::size_t input_of(std::size_t track) const { return inputs[track].same_as.value_or(track); }
    bool skipped(std::size_t job) const {
        return abandoned.load(std::memory_order_relaxed) || failed_rank.load(std::memory_order_relaxed) < rank[job];
    }
    // What a reader of job `job` meets, waiting with `lock` held until it is known: nothing when the job
    // succeeded, else the first failure in track order up to it. A skipped job has no error of its own, and
    // one after a failure may have failed before it was skipped; neither may decide the answer.
    std::optional<ErrorReport> failure_through(std::unique_lock<std::mutex>& lock, std::size_t job) {
        changed.wait(lock, [&] { return results[job].has_value(); });
        if (*results[job]) {
            return std::nullopt;
        }
        for (std::size_t r = 0; r <= rank[job]; ++r) {
            const std::size_t earlier = by_rank[r];
            changed.wait(lock, [&] { return results[earlier].has_value(); });
            if (!*results[earlier]) {
                return results[earlier]->error();
            }
        }
        return results[job]->error();
    }
};

namespace {

void run_job(ClipSoundEncoding::State& state, ThreadCodec& codec, std::size_t job) {
    Result<void> result = stopped_error();
    if (!state.skipped(job)) {
        if (state.probe && job == 0) {
            auto made = silent_packet(state.codec);
            if (made) {
                const std::lock_guard lock(state.mutex);
                state.silence = std::move(*made);
                result = {};
            } else {
                result = std::move(made).error();
            }
        } else {
            Segment& segment = state.segments[job - state.job_of_segment(0)];
            result = encode_segment(state.codec, codec, state.inputs[segment.input], segment,
                                    [&state, job] { return state.skipped(job); });
        }
    }
    const std::lock_guard lock(state.mutex);
    if (!result && state.rank[job] < state.failed_rank.load()) {
        state.failed_rank.store(state.rank[job]);
    }
    state.results[job] = std::move(result);
    ++state.ended;
    state.changed.notify_all();
}

void start_inputs(ClipSoundEncoding::State& state, unsigned threads) {
    const std::vector<TrackInput>& inputs = state.inputs;
    std::vector<std::vector<bool>> silent(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].same_as) {
            silent[i] = silent_frames(inputs[i]);
            state.probe = state.probe || std::find(silent[i].begin(), silent[i].end(), true) != silent[i].end();
        }
    }
    state.segments = plan_segments(silent, threads);
    // The segments go by their first frame, so each input's come in that order too.
    state.by_input.resize(inputs.size());
    for (std::size_t s = 0; s < state.segments.size(); ++s) {
        state.by_input[state.segments[s].input].push_back(s);
    }
    // The packet of silence is made first, so its failure comes first.
    state.results.resize(state.job_of_segment(state.segments.size()));
    if (state.probe) {
        state.by_rank.push_back(0);
    }
    for (const std::vector<std::size_t>& segments : state.by_input) {
        for (const std::size_t s : segments) {
            state.by_rank.push_back(state.job_of_segment(s));
        }
    }
    state.rank.resize(state.jobs());
    for (std::size_t r = 0; r < state.by_rank.size(); ++r) {
        state.rank[state.by_rank[r]] = r;
    }
    state.worker = [&state] {
        ThreadCodec codec;
        for (std::size_t job = state.next++; job < state.jobs(); job = state.next++) {
            run_job(state, codec, job);
        }
    };
    state.threads = start_workers(std::min<std::size_t>(std::max(threads, 1u), state.jobs()), state.worker);
}

}  // namespace

AacTrackFrames::AacTrackFrames(std::span<const AacTrack> tracks) : tracks_(tracks) {}

std::size_t AacTrackFrames::track_count() const {
    std::size_t count = tracks_.size();
    while (count > 0 && tracks_[count - 1].empty()) {
        --count;
    }
    return count;
}

Result<std::optional<AacFrame>> AacTrackFrames::frame(std::size_t track, std::size_t index) {
    if (track >= tracks_.size() || index >= tracks_[track].size()) {
        return std::optional<AacFrame>();
    }
    return std::optional<AacFrame>(tracks_[track][index]);
}

Result<std::size_t> AacTrackFrames::frame_count(std::size_t track) {
    return track < tracks_.size() ? tracks_[track].size() : std::size_t{0};
}

ClipSoundEncoding::ClipSoundEncoding(std::unique_ptr<State> state) : state_(std::move(state)) {}

ClipSoundEncoding::~ClipSoundEncoding() {
    if (state_) {
        state_->abandoned.store(true);
        state_->threads.clear();
    }
}

std::size_t ClipSoundEncoding::track_count() const {
    std::size_t count = state_->inputs.size();
    while (count > 0 && state_->inputs[count - 1].blocks == 0) {
        --count;
    }
    return count;
}

Result<std::optional<AacFrame>> ClipSoundEncoding::frame(std::size_t track, std::size_t index) {
    State& state = *state_;
    if (track >= state.inputs.size()) {
        return std::optional<AacFrame>();
    }
    const std::vector<std::size_t>& segments = state.by_input[state.input_of(track)];
    // The segment at or before the frame: the frame is in it, or in the silence after it.
    const auto after = std::upper_bound(segments.begin(), segments.end(), index,
                                        [&](std::size_t at, std::size_t s) { return at < state.segments[s].first; });
    if (after == segments.begin()) {
        return std::optional<AacFrame>();  // no segments: an empty track
    }
    const Segment& segment = state.segments[*std::prev(after)];
    const bool in_segment = index < segment.end || segment.last;
    std::unique_lock lock(state.mutex);
    if (auto failed = state.failure_through(lock, in_segment ? state.job_of_segment(*std::prev(after)) : 0)) {
        return *std::move(failed);
    }
    SharedBytes data;
    if (!in_segment) {
        data = state.silence;
    } else if (index - segment.first < segment.frames.size()) {
        data = segment.frames[index - segment.first];
    } else {
        return std::optional<AacFrame>();
    }
    return std::optional<AacFrame>(
        AacFrame{position_to_time(state.inputs[track].start + k_aac_block_frames * index), std::move(data)});
}

Result<std::size_t> ClipSoundEncoding::frame_count(std::size_t track) {
    State& state = *state_;
    if (track >= state.inputs.size() || state.by_input[state.input_of(track)].empty()) {
        return std::size_t{0};
    }
    const std::size_t last = state.by_input[state.input_of(track)].back();
    std::unique_lock lock(state.mutex);
    if (auto failed = state.failure_through(lock, state.job_of_segment(last))) {
        return *std::move(failed);
    }
    const Segment& segment = state.segments[last];
    return static_cast<std::size_t>(segment.first + segment.frames.size());
}

Result<std::vector<AacTrack>> ClipSoundEncoding::tracks() {
    State& state = *state_;
    {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return state.ended == state.jobs(); });
        for (const std::size_t job : state.by_rank) {
            if (!*state.results[job]) {
                return state.results[job]->error();
            }
        }
    }
    std::vector<AacTrack> tracks(state.inputs.size());
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        for (std::size_t k = 0;; ++k) {
            auto frame = this->frame(t, k);
            if (!frame) {
                return std::move(frame).error();
            }
            if (!*frame) {
                break;
            }
            tracks[t].push_back(std::move(**frame));
        }
    }
    return tracks;
}

std::unique_ptr<ClipSoundEncoding> ClipSoundEncoding::start_audio_tracks(
    const AacCodecFactory& codec, const std::optional<Bytes>& mix, std::span<const TrackSnapshot, k_track_count> tracks,
    unsigned threads) {
    auto state = std::make_unique<State>();
    state->codec = codec;
    state->inputs.reserve(1 + k_track_count);
    state->inputs.push_back(mix ? bytes_input(tracks[0].clip_start, *mix) : TrackInput{});
    for (const TrackSnapshot& track : tracks) {
        state->inputs.push_back(source_input(track));
    }
    scan_inputs(state->inputs, threads);
    start_inputs(*state, threads);
    return std::unique_ptr<ClipSoundEncoding>(new ClipSoundEncoding(std::move(state)));
}

std::unique_ptr<ClipSoundEncoding> ClipSoundEncoding::start(const AacCodecFactory& codec,
                                                            std::span<const TrackSnapshot, k_track_count> tracks,
                                                            unsigned threads) {
    auto state = std::make_unique<State>();
    state->codec = codec;
    std::vector<TrackInput>& inputs = state->inputs;
    inputs.resize(1 + k_track_count);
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
    start_inputs(*state, threads);
    return std::unique_ptr<ClipSoundEncoding>(new ClipSoundEncoding(std::move(state)));
}

Result<std::vector<AacTrack>> encode_audio_tracks(const AacCodecFactory& codec, const std::optional<Bytes>& mix,
                                                  std::span<const TrackSnapshot, k_track_count> tracks,
                                                  unsigned threads) {
    return ClipSoundEncoding::start_audio_tracks(codec, mix, tracks, threads)->tracks();
}

Result<std::vector<AacTrack>> encode_clip_sound(const AacCodecFactory& codec,
                                                std::span<const TrackSnapshot, k_track_count> tracks,
                                                unsigned threads) {
    return ClipSoundEncoding::start(codec, tracks, threads)->tracks();
}

}  // namespace galvony::core
