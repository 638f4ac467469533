#include "pulse_connection.h"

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
    return SinkInput{info.index, info.sink, process_id_of(info.proplist)};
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

RecordStream::RecordStream(Connection& connection, StreamPtr stream)
    : connection_(connection), stream_(std::move(stream)) {
    pa_stream_set_read_callback(stream_.get(), &RecordStream::on_read, this);
}

void RecordStream::on_read(pa_stream*, std::size_t readable, void* data) {
    auto* self = static_cast<RecordStream*>(data);
    const std::uint64_t waiting = self->received_ - self->consumed_;
    if (readable == static_cast<std::size_t>(-1) || readable <= waiting) {
        return;
    }
    self->received_ += readable - waiting;
    self->arrivals_.push_back(Arrival{self->received_, self->connection_.now()});
}

std::optional<Duration> RecordStream::time_of(std::uint64_t byte) {
    while (!arrivals_.empty() && arrivals_.front().end <= byte) {
        arrivals_.pop_front();
    }
    if (arrivals_.empty()) {
        return std::nullopt;
    }
    const auto& arrival = arrivals_.front();
    return arrival.time - position_to_time((arrival.end - byte) / k_frame_bytes);
}

Result<void> RecordStream::drain(const std::function<void(const SoundPacket&)>& take) {
    for (;;) {
        if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
            return connection_.failed() ? connection_.error() : ErrorReport("the sound device went away");
        }
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) {
            return connection_.error();
        }
        if (bytes == 0) {
            return {};
        }
        SoundPacket packet;
        packet.frames = bytes / k_frame_bytes;
        packet.time = time_of(consumed_);
        if (data) {
            packet.pcm = {static_cast<const std::uint8_t*>(data), packet.frames * k_frame_bytes};
        }
        if (packet.frames > 0) {
            take(packet);
        }
        pa_stream_drop(stream_.get());
        consumed_ += bytes;
        received_ = std::max(received_, consumed_);
    }
}

Result<std::unique_ptr<RecordStream>> Connection::record(const std::string& name, const std::string& device,
                                                         std::optional<std::uint32_t> sink_input, bool monitor) {
    static constexpr pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    StreamPtr created(pa_stream_new(context_.get(), name.c_str(), &spec, nullptr));
    if (!created) {
        return error();
    }
    auto record = std::make_unique<RecordStream>(*this, std::move(created));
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
    if (pa_stream_connect_record(stream, device.c_str(), &attributes, static_cast<pa_stream_flags_t>(flags)) < 0) {
        return error();
    }
    const bool settled = run_until(
        [&] {
            const auto state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        k_server_timeout);
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        if (!settled) {
            return ErrorReport("timed out waiting for the sound server");
        }
        return error();
    }
    return record;
}

}  // namespace galvony::core::pulse
