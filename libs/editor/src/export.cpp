#include "galvony/editor/export.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "galvony/core/aac.h"
#include "galvony/core/encoder.h"
#include "galvony/core/mux.h"
#include "galvony/editor/memory_room.h"
#include "galvony/platform/memory.h"
#include "galvony/platform/one_line.h"
#include "galvony/platform/part_file.h"
#include "galvony/platform/thread_name.h"
#include "galvony/platform/thread_priority.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

namespace galvony::editor {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t k_audio_chunk_frames = 4096;
constexpr std::uint32_t k_min_bitrate = 4'000'000;
constexpr std::uint32_t k_max_bitrate = 80'000'000;
// A frame this close after the start counts as due at it: the start comes from the page as float seconds, a
// step onto a frame may land just beside it.
constexpr Duration k_start_slack = 1ms;
// A frame waits this long in 1 ms steps for the encoder to take it.
constexpr auto k_encoder_wait = 10s;

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

ExportError failure(ErrorReport report) { return ExportError{std::move(report), false}; }

ErrorReport export_too_large(const std::filesystem::path& clip) {
    return ErrorReport("not enough memory for the export of " + shown_path(clip));
}

// What an export of `clip` holds beside the sound while it runs: the threads of the video's decoder and encoder
// (none when either works on one thread) and the export's own two (reading ahead, feeding the encoder), each with its
// stack, and the pictures in flight among them. The decoder's threads and the export's own allocate as they run, so
// each takes a heap of the allocator's; x264's frame threads do not, but for one of them at some counts past six.
// With x264's frame threads and FFmpeg's H.264 decoder, each encoder thread holds about 10 bytes a pixel, each
// decoder thread 3, the rest 20, and some 40 MB besides: counted here with a fifth or so more. On one to eight cores,
// at 720p and 1080p, the whole comes within a tenth of how far the export grows a fresh process's address space; a
// process that has worked before may have freed memory the export fills, and then grows less.
MemoryNeed export_memory_need(const ClipInfo& clip) {
    // The picture as the encoder takes it, its sides rounded down to even.
    const std::uint64_t pixels = std::uint64_t{clip.width & ~1u} * (clip.height & ~1u);
    constexpr std::uint64_t k_own_threads = 2;
    const std::uint64_t encoders = core::offline_encoder_threads();
    const std::uint64_t decoders = media_video_decoder_threads();
    const auto started = [](std::uint64_t threads) { return threads > 1 ? threads : 0; };
    MemoryNeed need;
    need.filled = pixels * (12 * encoders + 4 * decoders + 24) + (48 << 20);
    need.mapped = (started(encoders) + started(decoders) + k_own_threads) * thread_stack_bytes();
    need.thread_heaps = started(decoders) + k_own_threads;
    return need;
}

// The final rename never replaces a file; a name already taken is told at once rather than after the encode.
Result<void> refuse_taken_name(const std::filesystem::path& output) {
    struct stat info {};
    if (::lstat(output.c_str(), &info) == 0) {
        return ErrorReport(shown_path(output) + " already exists").context("cannot create the output file");
    }
    return {};
}

double seconds_of(Duration duration) { return std::chrono::duration<double>(duration).count(); }

// Rounded half away from zero and saturated to 0 .. 2^64 - 1.
std::uint64_t saturated_frames(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(std::round(value));
}

std::uint64_t frames_at(Duration time) { return saturated_frames(seconds_of(time) * k_pcm_frames_per_second); }

std::uint64_t whole_aac_blocks(std::uint64_t frames) {
    if (frames == 0) {
        return 0;
    }
    const std::uint64_t blocks = (frames + core::k_aac_block_frames / 2) / core::k_aac_block_frames;
    return std::max<std::uint64_t>(blocks, 1) * core::k_aac_block_frames;
}

// The H.264 side: pictures in, each access unit into the file as it comes out.
class VideoOut {
public:
    VideoOut(std::unique_ptr<core::CodecBackend> codec, core::Mp4StreamWriter& writer)
        : codec_(std::move(codec)), writer_(writer) {}

    Result<void> send(AVFrame* picture, std::int64_t pts_100ns, bool keyframe) {
        const auto deadline = std::chrono::steady_clock::now() + k_encoder_wait;
        while (true) {
            auto sent = codec_->send(picture, pts_100ns, keyframe);
            if (!sent) {
                return std::move(sent).error();
            }
            if (auto drained = drain(); !drained) {
                return drained;
            }
            if (*sent) {
                return {};
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return ErrorReport("the encoder stopped taking frames");
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    Result<void> finish() {
        codec_->end_of_stream();
        const auto deadline = std::chrono::steady_clock::now() + k_encoder_wait;
        while (true) {
            auto received = receive();
            if (!received) {
                return std::move(received).error();
            }
            if (*received == core::CodecBackend::Receive::Ended) {
                return {};
            }
            if (*received == core::CodecBackend::Receive::Later) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    return ErrorReport("the encoder did not finish");
                }
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    std::size_t samples() const { return samples_; }
    const std::optional<core::CodecConfig>& config() const { return config_; }

private:
    Result<void> drain() {
        while (true) {
            auto received = receive();
            if (!received) {
                return std::move(received).error();
            }
            if (*received != core::CodecBackend::Receive::Packet) {
                return {};
            }
        }
    }

    Result<core::CodecBackend::Receive> receive() {
        core::EncodedPacket packet;
        auto received = codec_->receive(packet);
        if (received && *received == core::CodecBackend::Receive::Packet) {
            const bool keyframe = core::is_keyframe_access_unit(packet.data);
            if (keyframe && !config_) {
                config_ = core::extract_parameter_sets(packet.data);
            }
            auto data = std::make_shared<const core::Bytes>(std::move(packet.data));
            if (auto added = writer_.add_video(Duration(packet.pts * 100), std::move(data), keyframe); !added) {
                return std::move(added).error();
            }
            ++samples_;
        }
        return received;
    }

    std::unique_ptr<core::CodecBackend> codec_;
    core::Mp4StreamWriter& writer_;
    std::size_t samples_ = 0;
    std::optional<core::CodecConfig> config_;
};

// Reads and decodes the clip's pictures on a thread of its own, a few frames ahead of the export, so that
// decoding and converting run beside the encoding instead of between its frames. The reader is this
// thread's alone until the object goes.
class DecodeAhead {
public:
    struct Picture {
        Duration time{};
        FramePtr frame;
    };

    explicit DecodeAhead(ClipReader& reader) : reader_(reader), worker_([this] { run(); }) {}

    ~DecodeAhead() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    // The next picture; nothing at the end of the clip.
    Result<std::optional<Picture>> next() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
        if (!ready_.empty()) {
            Picture picture = std::move(ready_.front());
            ready_.pop_front();
            changed_.notify_all();
            return std::optional<Picture>(std::move(picture));
        }
        if (failure_) {
            return *failure_;
        }
        return std::optional<Picture>();
    }

private:
    void run() {
        set_current_thread_name("galvony-decode");
        while (true) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return quit_ || ready_.size() < k_ahead; });
                if (quit_) {
                    return;
                }
            }
            auto read = media_read_sample(reader_, k_first_video_stream);
            std::optional<Picture> picture;
            std::optional<ErrorReport> failure;
            if (!read) {
                failure = std::move(read).error();
            } else if (const auto* sample = std::get_if<MediaSample>(&*read)) {
                picture = Picture{sample->time, FramePtr(av_frame_clone(sample->frame()))};
                *read = EndOfStream{};  // lets go of the decoder's reference, so the picture can be drawn on
                if (!picture->frame) {
                    failure = ErrorReport("out of memory for a picture");
                }
            }
            std::lock_guard<std::mutex> guard(mutex_);
            if (picture && !failure) {
                ready_.push_back(std::move(*picture));
            } else {
                failure_ = std::move(failure);
                ended_ = true;
            }
            changed_.notify_all();
            if (ended_) {
                return;
            }
        }
    }

    // A few pictures of headroom (3 MB each at 1080p) beside what the decoder and the encoder hold.
    static constexpr std::size_t k_ahead = 3;

    ClipReader& reader_;
    // mutex_ guards the pictures handed over and the end of the stream.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Picture> ready_;
    std::optional<ErrorReport> failure_;
    bool ended_ = false;
    bool quit_ = false;
    std::thread worker_;
};

// One output sound stream and its encoder; its frames go into the file as they come out.
struct SoundOut {
    ExportAudioStream plan;
    core::AacEncoder encoder;
    core::AacTrack frames;  // encoded, not yet handed to the writer
};

Result<void> pass_frames(std::vector<SoundOut>& streams, core::Mp4StreamWriter& writer) {
    for (std::size_t k = 0; k < streams.size(); ++k) {
        for (core::AacFrame& frame : streams[k].frames) {
            if (auto added = writer.add_sound(k, frame.time, std::move(frame.data)); !added) {
                return added;
            }
        }
        streams[k].frames.clear();
    }
    return {};
}

// Brings every stream up to `target` frames, in chunks of at most 4096.
Result<void> write_audio(std::vector<SoundOut>& streams, core::Mp4StreamWriter& writer,
                         std::span<const PcmTrack> tracks, std::uint64_t start_frame, std::uint64_t& written,
                         std::uint64_t target) {
    if (streams.empty()) {
        written = std::max(written, target);
        return {};
    }
    std::vector<std::int16_t> samples;
    while (written < target) {
        const std::uint64_t n = std::min(target - written, k_audio_chunk_frames);
        const std::uint64_t first = start_frame > std::numeric_limits<std::uint64_t>::max() - written
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : start_frame + written;
        samples.assign(n * 2, 0);
        for (SoundOut& stream : streams) {
            export_mix(stream.plan, tracks, first, n, samples);
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                                      samples.size() * sizeof(std::int16_t));
            if (auto encoded = stream.encoder.write(bytes, stream.frames); !encoded) {
                return encoded;
            }
        }
        written += n;
    }
    return pass_frames(streams, writer);
}

const char* kind_name(TrackKind kind) {
    switch (kind) {
        case TrackKind::game:
            return "game";
        case TrackKind::mic:
            return "mic";
        case TrackKind::call:
            return "call";
    }
    return "game";
}

}  // namespace

ExportError export_cancelled() { return ExportError{ErrorReport("export cancelled"), true}; }

ExportProgress export_dialog_progress(std::function<void(std::uint32_t percent)> post,
                                      std::shared_ptr<const std::atomic<bool>> cancel) {
    auto last = std::make_shared<std::uint32_t>(0);
    return [post = std::move(post), cancel = std::move(cancel), last](double fraction) {
        const double percent = fraction * 100.0;
        const std::uint32_t whole = !(percent > 0.0)          ? 0
                                    : percent >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(percent);
        if (whole != *last) {
            *last = whole;
            if (post) {
                post(whole);
            }
        }
        return !(cancel && cancel->load());
    };
}

ExportProgress export_silent_progress() {
    return [](double) { return true; };
}

std::vector<ExportAudioStream> export_audio_plan(std::size_t track_count, std::span<const float> gains,
                                                 bool separate_tracks) {
    const auto gain = [&gains](std::size_t track) { return track < gains.size() ? gains[track] : 1.0f; };
    std::vector<ExportAudioStream> plan;
    if (track_count == 0) {
        return plan;
    }
    if (separate_tracks) {
        for (std::size_t track = 0; track < track_count; ++track) {
            plan.push_back({{{track, gain(track)}}});
        }
        return plan;
    }
    ExportAudioStream mixed;
    for (std::size_t track = 0; track < track_count; ++track) {
        mixed.sources.emplace_back(track, gain(track));
    }
    plan.push_back(std::move(mixed));
    return plan;
}

void export_mix(const ExportAudioStream& stream, std::span<const PcmTrack> tracks, std::uint64_t first,
                std::uint64_t frames, std::span<std::int16_t> out) {
    frames = std::min<std::uint64_t>(frames, out.size() / 2);
    std::vector<float> sums(static_cast<std::size_t>(2 * frames), 0.0f);
    for (const auto& [track, gain] : stream.sources) {
        if (track >= tracks.size()) {
            continue;
        }
        pcm_add(tracks[track], first, gain, sums);
    }
    for (std::size_t k = 0; k < sums.size(); ++k) {
        const float value = std::isnan(sums[k]) ? 0.0f : std::clamp(sums[k], -1.0f, 1.0f);
        out[k] = static_cast<std::int16_t>(value * 32767.0f);
    }
}

std::uint32_t export_bitrate(std::uint32_t clip_bitrate) {
    return std::clamp(clip_bitrate, k_min_bitrate, k_max_bitrate);
}

Result<void> write_export_layout_box(const std::filesystem::path& output, std::span<const PcmTrack> tracks) {
    std::string json = "{\"version\":1,\"tracks\":[";
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        json += (k > 0 ? ",\"" : "\"");
        json += kind_name(tracks[k].kind);
        json += '"';
    }
    json += "]}";
    return core::mp4_append_uuid_box(
        output, core::k_layout_user_type,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

namespace {

// The pipeline on a clip opened from `clip`, from wherever its reader stands.
ExportResult run_on(const std::filesystem::path& clip, ClipReader& reader, const std::filesystem::path& output,
                    const ExportOptions& options, std::span<const PcmTrack> tracks, const ExportProgress& progress) {
    // Opening the encoders takes a while too: a cancel is heard between the steps, at 0 %.
    const auto cancel_asked = [&progress] { return !progress(0.0); };
    if (cancel_asked()) {
        return export_cancelled();
    }
    // Whatever the reader met before (the sound, when it served the sound's decoding too) is not the video's.
    const std::uint64_t damaged_before = media_damaged_count(reader);
    auto described = media_duration(clip, reader);
    if (!described) {
        return failure(std::move(described).error());
    }
    const ClipInfo& info = *described;
    const std::uint32_t width = info.width & ~1u;
    const std::uint32_t height = info.height & ~1u;
    if (width == 0 || height == 0) {
        return failure(ErrorReport("frame size " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                                   " is too small"));
    }
    // Refused here, before the video's decoder starts its threads, rather than by a decoder or an encoder that runs
    // out of memory on the way: the room is promised until the encoder has taken it, with the first frame.
    std::optional<MemoryRoom> room(std::in_place);
    if (!room->take(export_memory_need(info))) {
        return failure(export_too_large(clip));
    }
    const std::uint32_t video_stream = reader.video_stream;
    if (auto selected = media_select_streams(reader, std::span(&video_stream, 1)); !selected) {
        return failure(std::move(selected).error());
    }
    if (cancel_asked()) {
        return export_cancelled();
    }
    if (auto set = media_set_video_output(reader, media_video_output_type(VideoSubtype::nv12, width, height)); !set) {
        return failure(std::move(set).error());
    }

    const Duration stop = std::min(options.end, info.duration);
    if (options.start >= info.duration) {
        return failure(ErrorReport("the selection starts after the end of the clip"));
    }
    const Duration length = std::max(stop - options.start, Duration::zero());
    // A frame whose time plus half an interval reaches the end is past it: an end a little past a frame's time
    // never adds a sliver of that frame.
    const Duration half = media_frame_duration(info) / 2;

    // Written under a hidden name and locked, so a library scan meanwhile leaves it alone.
    auto created = PartFile::create(output);
    if (!created) {
        return failure(std::move(created).error().context("cannot create the output file"));
    }
    PartFile& partial = *created;
    auto sink = core::open_mp4_file(partial.path());
    if (!sink) {
        return failure(std::move(sink).error().context("cannot create the output file"));
    }

    // The clip's own rate, fractions kept, for the encoder's rate control and keyframe spacing.
    const AVRational rate = av_d2q(std::isfinite(info.fps) && info.fps >= 1.0 ? info.fps : 60.0, 1'001'000);
    const auto whole_fps = static_cast<std::uint32_t>(std::clamp(std::lround(av_q2d(rate)), 1l, 1000l));
    core::EncoderSettings settings{width, height, static_cast<std::uint32_t>(rate.num), export_bitrate(info.bitrate)};
    settings.fps_den = static_cast<std::uint32_t>(rate.den);
    settings.offline = true;
    auto codec = core::open_h264_backend(settings);
    if (!codec) {
        return failure(std::move(codec).error());
    }
    if (cancel_asked()) {
        return export_cancelled();
    }

    std::vector<SoundOut> audio;
    for (ExportAudioStream& plan : export_audio_plan(tracks.size(), options.track_gains, options.separate_tracks)) {
        auto aac = core::open_native_aac_at(core::k_export_aac_bitrate);
        if (!aac) {
            return failure(std::move(aac).error());
        }
        audio.push_back({std::move(plan), core::AacEncoder(std::move(*aac), 0), {}});
    }
    auto writer = core::Mp4StreamWriter::start(**sink, audio.size());
    if (!writer) {
        return failure(std::move(writer).error().context("cannot write the exported file"));
    }
    VideoOut video(std::move(*codec), *writer);

    const std::uint64_t start_frame = frames_at(options.start);
    // The sound comes in whole AAC blocks: the nearest whole number of them ends within half a block
    // (10.7 ms) of the picture, where padding the last one would run up to a block past it.
    const std::uint64_t total_frames = whole_aac_blocks(frames_at(length));
    const auto length_seconds = static_cast<float>(seconds_of(length));

    std::optional<OverlayCompositor> compositor;
    if (options.overlay) {
        compositor = overlay_staging(*options.overlay, width, height);
    }
    if (cancel_asked()) {
        return export_cancelled();
    }
    if (auto sought = media_seek(reader, options.start); !sought) {
        return failure(std::move(sought).error());
    }

    std::uint64_t written = 0;
    std::optional<Duration> last_rel;  // of the newest frame sent
    // Each source frame keeps its own time in the output; the one on screen at the start opens it at 0.
    const auto send = [&](FramePtr picture, Duration rel) -> ExportResult {
        if (picture->format != AV_PIX_FMT_NV12 || picture->width != static_cast<int>(width) ||
            picture->height != static_cast<int>(height)) {
            return failure(ErrorReport("decoded frame is not NV12 at the output size"));
        }
        if (compositor) {
            if (const int made = av_frame_make_writable(picture.get()); made < 0) {
                return failure(ErrorReport("out of memory for a picture"));
            }
            const Nv12Frame frame{picture->data[0],
                                  picture->linesize[0],
                                  static_cast<std::size_t>(std::max(picture->linesize[0], 0)) * height,
                                  picture->data[1],
                                  picture->linesize[1],
                                  static_cast<std::size_t>(std::max(picture->linesize[1], 0)) * (height / 2)};
            if (auto blended = overlay_blend(*compositor, frame, options.start + rel); !blended) {
                return failure(std::move(blended).error());
            }
        }
        if (auto sent = video.send(picture.get(), rel.count() / 100, !last_rel); !sent) {
            return failure(std::move(sent).error());
        }
        last_rel = rel;
        room.reset();
        const std::uint64_t ahead = saturated_frames((seconds_of(rel) + 0.5) * k_pcm_frames_per_second);
        if (auto wrote = write_audio(audio, *writer, tracks, start_frame, written, std::min(total_frames, ahead));
            !wrote) {
            return failure(std::move(wrote).error());
        }
        if (!progress(static_cast<float>(seconds_of(rel)) / length_seconds)) {
            return export_cancelled();
        }
        return {};
    };

    FramePtr due_at_start;
    std::optional<DecodeAhead> pictures;
    pictures.emplace(reader);
    while (true) {
        auto read = pictures->next();
        if (!read) {
            return failure(std::move(read).error());
        }
        if (!*read) {
            break;
        }
        const Duration t = (*read)->time;
        if (t + half >= stop && (last_rel || due_at_start)) {
            break;
        }
        FramePtr picture = std::move((*read)->frame);
        if (t <= options.start + k_start_slack) {
            due_at_start = std::move(picture);
            // The pictures from the keyframe up to the start are decoded before anything is written.
            if (!progress(0.0)) {
                return export_cancelled();
            }
            continue;
        }
        if (due_at_start) {
            if (auto sent = send(std::move(due_at_start), Duration::zero()); !sent) {
                return sent;
            }
        }
        // A selection whose first frame comes after its start shows that frame from the start.
        if (auto sent = send(std::move(picture), last_rel ? t - options.start : Duration::zero()); !sent) {
            return sent;
        }
    }
    pictures.reset();  // the reader is ours again
    if (due_at_start) {
        if (auto sent = send(std::move(due_at_start), Duration::zero()); !sent) {
            return sent;
        }
    }
    if (auto wrote = write_audio(audio, *writer, tracks, start_frame, written, total_frames); !wrote) {
        return failure(std::move(wrote).error());
    }
    if (auto finished = video.finish(); !finished) {
        return failure(std::move(finished).error());
    }
    for (SoundOut& stream : audio) {
        if (auto finished = stream.encoder.finish(stream.frames); !finished) {
            return failure(std::move(finished).error());
        }
    }
    if (auto passed = pass_frames(audio, *writer); !passed) {
        return failure(std::move(passed).error().context("cannot finish the exported file"));
    }
    if (video.samples() == 0) {
        return failure(ErrorReport("the selection holds no video frame"));
    }
    if (!video.config()) {
        return failure(ErrorReport("the encoder gave no parameter sets"));
    }
    // The last frame lasts to the end of the selection, and no sound runs past it.
    const Duration tail = std::max(length - last_rel.value_or(Duration::zero()), Duration(1ms));
    const core::StreamParameters stream{.codec = *video.config(),
                                        .tail = tail,
                                        .width = width,
                                        .height = height,
                                        .fps = whole_fps,
                                        .sound_length = length};
    if (auto muxed = writer->finish(stream, tail); !muxed) {
        return failure(std::move(muxed).error().context("cannot finish the exported file"));
    }
    sink->reset();
    if (options.separate_tracks && !tracks.empty()) {
        if (auto boxed = write_export_layout_box(partial.path(), tracks); !boxed) {
            return failure(std::move(boxed).error());
        }
    }
    // Never replaces a file that appeared under the output's name while we exported.
    if (auto renamed = partial.commit(RenameMode::no_replace); !renamed) {
        return failure(std::move(renamed).error().context("cannot finish the exported file"));
    }
    if (options.summary) {
        options.summary->video_frames = video.samples();
        options.summary->sound_streams = audio.size();
        options.summary->damaged = media_damaged_count(reader) - damaged_before;
        options.summary->length = length;
    }
    (void)progress(1.0);
    return {};
}

// run_on, with an allocation that fails told as what it is.
ExportResult run_within_memory(const std::filesystem::path& clip, ClipReader& reader,
                               const std::filesystem::path& output, const ExportOptions& options,
                               std::span<const PcmTrack> tracks, const ExportProgress& progress) {
    try {
        return run_on(clip, reader, output, options, tracks, progress);
    } catch (const std::bad_alloc&) {
        return failure(export_too_large(clip));
    }
}

// Asks `progress` at 0 % whether to go on, for the steps before the first frame; once it said stop, `cancelled`
// stays set.
std::function<bool()> asking(const ExportProgress& progress, bool& cancelled) {
    return [&progress, &cancelled] {
        cancelled = cancelled || !progress(0.0);
        return !cancelled;
    };
}

}  // namespace

ExportResult export_run(const std::filesystem::path& clip, const std::filesystem::path& output,
                        const ExportOptions& options, std::span<const PcmTrack> tracks,
                        const ExportProgress& progress) {
    if (auto free = refuse_taken_name(output); !free) {
        return failure(std::move(free).error());
    }
    bool cancelled = false;
    auto reader = media_open_clip(clip, asking(progress, cancelled));
    if (!reader) {
        return cancelled ? export_cancelled() : failure(std::move(reader).error());
    }
    return run_within_memory(clip, *reader, output, options, tracks, progress);
}

ExportResult export_selection(const std::filesystem::path& clip, const std::filesystem::path& output,
                              const ExportOptions& options, const ExportProgress& progress) {
    if (options.end <= options.start) {
        return failure(ErrorReport("empty selection"));
    }
    if (auto free = refuse_taken_name(output); !free) {
        return failure(std::move(free).error());
    }
    const int previous = lower_current_thread_priority(5);
    // The clip is parsed once: the reader that decodes its sound then serves its pictures. Parsing a long clip's
    // index and decoding its sound take seconds: a cancel is heard throughout, at 0 % done.
    bool cancelled = false;
    auto reader = media_open_clip(clip, asking(progress, cancelled));
    if (!reader) {
        restore_current_thread_priority(previous);
        return cancelled ? export_cancelled() : failure(std::move(reader).error());
    }
    // The sound the editor holds is read where it lies: decoding it again would hold the clip's sound twice.
    const std::vector<PcmTrack>* held =
        options.held_sound ? options.held_sound->wait(asking(progress, cancelled)) : nullptr;
    if (cancelled) {
        restore_current_thread_priority(previous);
        return export_cancelled();
    }
    Result<std::vector<PcmTrack>> decoded = std::vector<PcmTrack>();
    if (!held) {
        // The sound is refused before any of it is decoded unless the export's own needs fit beside it.
        const auto info = media_duration(clip, *reader);
        const MemoryNeed beside = info ? export_memory_need(*info) : MemoryNeed{};
        decoded = clip_audio_decode(clip, *reader, asking(progress, cancelled), beside);
        if (!decoded) {
            restore_current_thread_priority(previous);
            return cancelled ? export_cancelled() : failure(std::move(decoded).error());
        }
    }
    const std::uint64_t sound_damaged = media_damaged_count(*reader);
    ExportResult result = run_within_memory(clip, *reader, output, options, held ? *held : *decoded, progress);
    if (result && options.summary && !held) {
        options.summary->sound_damaged = sound_damaged;
    }
    decoded->clear();
    restore_current_thread_priority(previous);
    return result;
}

}  // namespace galvony::editor
