#include "pulse_connection.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdlib>

namespace galvony::core::pulse {

namespace {

std::optional<std::uint32_t> process_id_of(const pa_proplist* properties) {
    const char* text = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 0xFFFFFFFFul) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

ErrorReport pulse_error(int code) {
    return ErrorReport::from_code(pa_strerror(code), static_cast<std::uint32_t>(code));
}

SinkInput sink_input_of(const pa_sink_input_info& info) {
    return SinkInput{info.index, info.sink, process_id_of(info.proplist), info.corked != 0};
}

Asked<std::vector<std::uint32_t>> Connection::ask_client_processes() {
    return ask<std::vector<std::uint32_t>>([&](auto* pending) {
        pending->found = true;
        return pa_context_get_client_info_list(
            context_.get(),
            [](pa_context*, const pa_client_info* info, int eol, void* data) {
                auto* p = static_cast<Pending<std::vector<std::uint32_t>>*>(data);
                if (eol) {
                    p->done = true;
                } else if (info) {
                    if (const auto pid = process_id_of(info->proplist)) {
                        p->answer.push_back(*pid);
                    }
                }
            },
            pending);
    });
}

void Connection::take_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* p = static_cast<Pending<Sink>*>(data);
    if (eol) {
        p->done = true;
    } else if (info) {
        p->answer = Sink{info->index, info->name, info->monitor_source_name ? info->monitor_source_name : ""};
        p->found = true;
    }
}

RecordStream::RecordStream(Connection& connection, StreamPtr stream, Lead lead,
                           std::optional<std::uint32_t> rendered_by, bool captures)
    : connection_(connection), stream_(std::move(stream)), lead_(lead), rendered_by_(rendered_by), captures_(captures) {
    pa_stream_set_read_callback(stream_.get(), &RecordStream::on_read, this);
    pa_stream_set_latency_update_callback(stream_.get(), &RecordStream::on_timing, this);
    pa_stream_set_suspended_callback(stream_.get(), &RecordStream::on_suspended, this);
}

RecordStream::~RecordStream() {
    for (auto* request : {&timing_request_, &ahead_before_request_, &ahead_after_request_}) {
        if (*request) {
            pa_operation_cancel(request->get());
        }
    }
    pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream_.get(), nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_.get(), nullptr, nullptr);
}

void RecordStream::on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<RecordStream*>(data);
    // Everything that came is taken out of the stream at once: a stream the server ends (its input moved to
    // another sink, its device went away) can no longer be read, and what it had delivered would be lost.
    const std::uint64_t begin = self->received_;
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
        // A hole the server left stays empty: silence of its length.
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        self->fragments_.push_back(Fragment{std::vector<std::uint8_t>(first, first ? first + size : first), size});
        self->received_ += size;
        pa_stream_drop(stream);
    }
    if (self->received_ == begin) {
        return;
    }
    const Duration now = self->connection_.now();
    self->arrivals_.push_back(Arrival{begin, self->received_, now});
    self->paused_ = false;
    if (!self->anchor_) {
        if (!self->holding_) {
            self->holding_ = now;
        }
        self->request_timing();
    }
}

void RecordStream::on_suspended(pa_stream*, void* data) { static_cast<RecordStream*>(data)->clock_.restart(); }

void RecordStream::on_timing(pa_stream*, void* data) { static_cast<RecordStream*>(data)->take_timing(); }

void RecordStream::on_timing_done(pa_stream*, int, void* data) {
    auto* self = static_cast<RecordStream*>(data);
    self->timing_request_.reset();
}

bool RecordStream::take_lead(const pa_sink_info* info, int eol, std::optional<Duration>& lead, OperationPtr& request) {
    if (info) {
        lead = std::chrono::microseconds(info->latency);
        return false;
    }
    if (eol) {
        request.reset();
    }
    return eol != 0;
}

void RecordStream::on_ahead_before(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<RecordStream*>(data);
    // A sink that is gone or cannot say leaves the snapshot to stand on its own, as for any source.
    if (take_lead(info, eol, self->ahead_before_, self->ahead_before_request_) && !self->ahead_before_) {
        self->ahead_before_ = Duration{};
    }
}

void RecordStream::on_ahead_after(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<RecordStream*>(data);
    if (take_lead(info, eol, self->ahead_after_, self->ahead_after_request_)) {
        self->settle_rendered_snapshot();
    }
}

void RecordStream::settle_rendered_snapshot() {
    // Without a render in between, the sink's lead only shrank from one answer to the next. A render
    // in between may have reached the snapshot's bytes or not: such a snapshot is off by a block either
    // way, and the next one is taken instead.
    if (unsettled_ && ahead_before_ && ahead_after_.value_or(Duration{}) <= *ahead_before_ + k_render_slack) {
        take_anchor(unsettled_->byte, unsettled_->time, *ahead_before_);
    }
    unsettled_.reset();
    ahead_before_.reset();
    ahead_after_.reset();
}

void RecordStream::take_anchor(std::int64_t byte, Duration captured, Duration ahead) {
    // An idle output renders seconds of silence ahead and rewinds over them once something plays: what
    // it sends then counts as heard when it comes.
    if (lead_ == Lead::Heard && ahead > k_max_ahead) {
        ahead = Duration{};
    }
    const Anchor fresh{byte, captured + ahead, ahead};
    stale_ = false;
    if (holding_) {
        // Until the first sound is handed over, the earliest of the snapshots places it: each is only ever late.
        ++first_snapshots_;
        if (!first_anchor_at_) {
            first_anchor_at_ = connection_.now();
        }
        const auto frames = static_cast<std::int64_t>(byte - (anchor_ ? anchor_->byte : byte)) / k_frame_bytes;
        if (anchor_ && anchor_->time + Duration(frames * 1000000000 / 48000) <= fresh.time) {
            return;
        }
    }
    anchor_ = fresh;
}

void RecordStream::take_timing() {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
    if (!timing || timing->write_index_corrupt) {
        return;
    }
    // The snapshot carries the server's wall clock, which this process shares; a stepped clock makes
    // its age meaningless, and the snapshot is left out.
    timeval wall{};
    gettimeofday(&wall, nullptr);
    const std::int64_t age_us = (static_cast<std::int64_t>(wall.tv_sec) - timing->timestamp.tv_sec) * 1000000 +
                                (static_cast<std::int64_t>(wall.tv_usec) - timing->timestamp.tv_usec);
    if (age_us < 0 || age_us > 1000000) {
        return;
    }
    const Duration taken = connection_.now() - std::chrono::microseconds(age_us);
    // The byte at the write index left the source its latency before the snapshot; a monitor's sink
    // then plays it its own latency later.
    const Duration captured = taken - std::chrono::microseconds(timing->source_usec);
    std::optional<PauseWatch::Tie> tie = PauseWatch::Tie{timing->write_index, captured};
    if (captures_ && !(tie = watch_pause(timing->write_index, captured, taken))) {
        return;
    }
    // Until the first byte is in, the output may still be playing what it rendered before the stream
    // joined it, far ahead: such a snapshot says nothing about the stream's own bytes.
    if (tie->byte <= 0) {
        return;
    }
    if (rendered_by_) {
        // Only the snapshot asked for between the sink's two answers of this round fits them.
        if (ahead_before_ && !ahead_after_) {
            unsettled_ = Anchor{tie->byte, tie->captured, {}};
        }
        return;
    }
    take_anchor(tie->byte, tie->captured, std::chrono::microseconds(timing->sink_usec));
}

std::optional<PauseWatch::Tie> RecordStream::watch_pause(std::int64_t byte, Duration captured, Duration answered) {
    if (suspended()) {
        pause_watch_.reset();
        follow_watch();
        return PauseWatch::Tie{byte, captured};
    }
    const bool was_paused = pause_watch_.paused();
    pause_watch_.weigh(byte, captured, answered);
    follow_watch();
    // What the source captures next comes after a silence, wherever the answers then lay it.
    if (pause_watch_.paused() && !was_paused) {
        paused_ = true;
    }
    if (pause_watch_.open()) {
        return std::nullopt;
    }
    return PauseWatch::Tie{byte, captured};
}

void RecordStream::follow_watch() {
    if (pause_watch_.generation() != laid_generation_) {
        laid_generation_ = pause_watch_.generation();
        laid_.clear();
        clock_pause_ = {};
    }
    const auto& stretches = pause_watch_.stretches();
    for (std::size_t i = 0; i < laid_.size(); ++i) {
        Laid& laid = laid_[i];
        const auto stretch = std::find_if(stretches.begin(), stretches.end(),
                                          [&](const PauseWatch::Stretch& each) { return each.byte == laid.byte; });
        if (stretch == stretches.end() || !stretch->pause) {
            continue;
        }
        laid.pause = *stretch->pause;
        const std::int64_t frames = clock_position(laid.pause);
        if (frames != laid.frames) {
            moves_.push_back(SoundMove{laid.byte, frames});
            laid.frames = frames;
        }
    }
}

std::vector<SoundMove> RecordStream::take_moves() {
    if (!laid_.empty()) {
        clock_.shift(laid_.back().pause - clock_pause_);
        clock_pause_ = laid_.back().pause;
    }
    return std::exchange(moves_, {});
}

void RecordStream::request_timing() {
    if (timing_request_ || ahead_after_request_) {
        return;
    }
    const Duration now = connection_.now();
    if ((anchor_ || pause_watch_.open()) && !stale_ && now - requested_at_ < interval_) {
        return;
    }
    requested_at_ = now;
    spread_ = spread_ * 1664525u + 1013904223u;
    interval_ = k_timing_interval + Duration(static_cast<std::int64_t>(spread_ >> 8) % k_timing_spread.count());
    if (!rendered_by_) {
        timing_request_.reset(pa_stream_update_timing_info(stream_.get(), &RecordStream::on_timing_done, this));
        return;
    }
    // The server answers in order: the sink's lead, the snapshot, the sink's lead again.
    settle_rendered_snapshot();
    pa_context* context = connection_.context();
    ahead_before_request_.reset(
        pa_context_get_sink_info_by_index(context, *rendered_by_, &RecordStream::on_ahead_before, this));
    timing_request_.reset(pa_stream_update_timing_info(stream_.get(), &RecordStream::on_timing_done, this));
    ahead_after_request_.reset(
        pa_context_get_sink_info_by_index(context, *rendered_by_, &RecordStream::on_ahead_after, this));
}

Duration RecordStream::kept() const {
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream_.get());
    if (!attributes || attributes->maxlength == static_cast<std::uint32_t>(-1)) {
        return k_quiet_after;
    }
    return std::max(position_to_time(attributes->maxlength / k_frame_bytes), k_quiet_after);
}

const RecordStream::Arrival* RecordStream::arrival_of(std::uint64_t byte) {
    while (!arrivals_.empty() && arrivals_.front().end <= byte) {
        arrivals_.pop_front();
    }
    return arrivals_.empty() ? nullptr : &arrivals_.front();
}

std::optional<Duration> RecordStream::reference_of(std::uint64_t byte) {
    std::optional<Duration> arrived;
    if (const Arrival* arrival = arrival_of(byte)) {
        arrived = arrival->time + position_to_time((byte - std::min(byte, arrival->begin)) / k_frame_bytes);
    }
    if (!anchor_) {
        return arrived;
    }
    const std::int64_t frames =
        (static_cast<std::int64_t>(byte) - anchor_->byte) / static_cast<std::int64_t>(k_frame_bytes);
    const Duration anchored = anchor_->time + Duration(frames * 1000000000 / 48000);
    // Sound is heard no later than the output's latency after its delivery reached us. A later stamp
    // means the output rewound after sending us what it had rendered early: the byte count now runs
    // ahead of the sound by what came twice, until a fresh snapshot counts it in.
    if (arrived && anchored > *arrived + anchor_->ahead + k_rewind_margin) {
        stale_ = true;
        return *arrived;
    }
    // A stamp far before the arrival of a byte the snapshot had not counted means bytes went missing since
    // (the source was suspended or the server dropped what we did not take in time), or only that the
    // delivery came very late, as it does on a loaded machine: a fresh snapshot tells which. A byte it
    // counted had been delivered by then, however late it reached us, and the count places it: so does a
    // new stream's first sound, which waits for the snapshot that counts it.
    if (arrived && static_cast<std::int64_t>(byte) >= anchor_->byte && anchored < *arrived - k_lost_margin) {
        stale_ = true;
        return std::nullopt;
    }
    return anchored;
}

std::optional<Duration> RecordStream::laid_by_count(SoundPacket& packet, std::size_t& bytes) {
    // When the bytes came bounds how late they may lie.
    if (const Arrival* arrival = arrival_of(consumed_)) {
        handed_ = std::pair{static_cast<std::int64_t>(arrival->end), arrival->time};
        pause_watch_.arrived(handed_->first, handed_->second, exactly_);
        follow_watch();
    }
    // A packet lies in one stretch: one that runs into the next is cut where that one begins.
    const auto& stretches = pause_watch_.stretches();
    const auto consumed = static_cast<std::int64_t>(consumed_);
    const auto next = std::find_if(stretches.begin(), stretches.end(),
                                   [&](const PauseWatch::Stretch& each) { return each.byte > consumed; });
    if (next != stretches.end() && next->byte < consumed + static_cast<std::int64_t>(bytes)) {
        bytes = static_cast<std::size_t>(next->byte - consumed);
    }
    if (next == stretches.begin()) {
        return reference_of(consumed_);  // sound from before the count stood still
    }
    const PauseWatch::Stretch& stretch = *std::prev(next);
    if (!laid_.empty() && laid_.back().byte >= stretch.byte) {
        return std::nullopt;  // it runs on from the packet before
    }
    // The stretch's first packet: its sound lies its pause after the count from where it first stood still, the
    // silence before it standing for what the source did not capture.
    const Duration pause = stretch.pause.value_or(Duration{});
    packet.begins = SoundPacket::Stretch{stretch.byte, clock_position(pause), laid_.empty()};
    if (laid_.size() == k_most_stretches) {
        laid_.erase(laid_.begin());
    }
    laid_.push_back(Laid{stretch.byte, pause, clock_position(pause)});
    const Duration step = pause - std::exchange(clock_pause_, pause);
    if (clock_.running()) {
        clock_.shift(step);
        return std::nullopt;
    }
    const PauseWatch::Tie stood = pause_watch_.stood();
    return stood.captured + pause + position_to_time(static_cast<std::uint64_t>(consumed - stood.byte) / k_frame_bytes);
}

bool RecordStream::awaiting_first_timing() const {
    // Sound after a stand-still lies by the count from where it stood still: it needs no snapshot of its own.
    if (!holding_ || pause_watch_.open()) {
        return false;
    }
    if (!anchor_) {
        return connection_.now() - *holding_ < k_first_timing_wait;
    }
    return first_snapshots_ < k_first_snapshots && connection_.now() - *first_anchor_at_ < k_first_snapshots_wait;
}

void RecordStream::lay_what_came() {
    exactly_ = true;
    if (pause_watch_.open() && handed_) {
        pause_watch_.arrived(handed_->first, handed_->second, true);
        follow_watch();
    }
}

Result<void> RecordStream::drain(const std::function<void(const SoundPacket&)>& take) {
    struct Done {
        bool& exactly;
        ~Done() { exactly = false; }
    } done{exactly_};
    for (;;) {
        // What an ended stream delivered before it ended is still its sound.
        const bool ready = pa_stream_get_state(stream_.get()) == PA_STREAM_READY;
        if (ready && awaiting_first_timing()) {
            request_timing();
            return {};
        }
        holding_.reset();
        if (fragments_.empty()) {
            if (!ready) {
                return connection_.failed() ? connection_.error() : ErrorReport("the sound device went away");
            }
            // A source that delivers nothing is asked whether it still captures.
            if (captures_) {
                request_timing();
            }
            return {};
        }
        Fragment& fragment = fragments_.front();
        if (ready) {
            request_timing();
        }
        SoundPacket packet;
        std::size_t bytes = fragment.bytes;
        const auto reference = pause_watch_.open() ? laid_by_count(packet, bytes) : reference_of(consumed_);
        packet.frames = bytes / k_frame_bytes;
        packet.time = clock_.stamp(consumed_ / k_frame_bytes, reference);
        packet.follows_on = clock_.follows_on();
        packet.pace = clock_.pace();
        packet.moved_surely = clock_.moved_surely();
        packet.paced_back = clock_.paced_back();
        if (!fragment.pcm.empty()) {
            packet.pcm = std::span<const std::uint8_t>(fragment.pcm).first(packet.frames * k_frame_bytes);
        }
        if (packet.frames > 0) {
            take(packet);
        }
        consumed_ += bytes;
        if (bytes == fragment.bytes) {
            fragments_.pop_front();
        } else {
            if (!fragment.pcm.empty()) {
                fragment.pcm.erase(fragment.pcm.begin(), fragment.pcm.begin() + static_cast<std::ptrdiff_t>(bytes));
            }
            fragment.bytes -= bytes;
        }
    }
}

std::optional<std::uint32_t> Connection::rendering_sink(Source source) {
    // Filters stack on each other (a remap over an echo canceller over a monitor), but never deeply.
    for (int depth = 0; depth < 8; ++depth) {
        if (source.monitor) {
            return source.monitor_of;
        }
        if (source.master.empty()) {
            return std::nullopt;
        }
        auto master = source_by_name(source.master);
        if (!master) {
            return std::nullopt;
        }
        source = std::move(*master);
    }
    return std::nullopt;
}

Result<std::unique_ptr<RecordStream>> Connection::record(const std::string& name, const std::string& device,
                                                         std::optional<std::uint32_t> sink_input, bool monitor,
                                                         std::optional<std::uint32_t> rendered_by) {
    auto record = begin_record(name, device, sink_input, monitor, rendered_by);
    if (!record) {
        return record.error();
    }
    if (auto running = await(**record); !running) {
        return running.error();
    }
    return record;
}

Result<std::unique_ptr<RecordStream>> Connection::begin_record(const std::string& name, const std::string& device,
                                                               std::optional<std::uint32_t> sink_input, bool monitor,
                                                               std::optional<std::uint32_t> rendered_by) {
    static constexpr pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    StreamPtr created(pa_stream_new(context_.get(), name.c_str(), &spec, nullptr));
    if (!created) {
        return error();
    }
    auto record = std::make_unique<RecordStream>(*this, std::move(created),
                                                 sink_input ? RecordStream::Lead::Delivered : RecordStream::Lead::Heard,
                                                 rendered_by, !monitor && !sink_input && !rendered_by);
    pa_stream* stream = record->get();
    if (sink_input && pa_stream_set_monitor_stream(stream, *sink_input) < 0) {
        return error();
    }
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = k_fragment_bytes;
    // A device that goes away fails the stream instead of moving it somewhere the user did not choose.
    auto flags =
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE;
    if (monitor) {
        flags |= PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND;
    }
    if (pa_stream_connect_record(stream, device.empty() ? nullptr : device.c_str(), &attributes,
                                 static_cast<pa_stream_flags_t>(flags)) < 0) {
        return error();
    }
    return record;
}

Result<void> Connection::await(RecordStream& record) {
    pa_stream* stream = record.get();
    const bool settled = run_until(
        [&] {
            const auto state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        k_server_timeout);
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        if (!settled) {
            return unanswered();
        }
        return error();
    }
    return {};
}

}  // namespace galvony::core::pulse
