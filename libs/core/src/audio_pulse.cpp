#include "galvony/core/audio_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "audio_mix.h"

namespace galvony::core {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr Duration k_server_timeout = 5s;
// Small fragments, so that packets arrive well inside the placement window.
constexpr std::uint32_t k_fragment_bytes = 48000 / 50 * 4;
// A mix hands out sound this far behind the clock, so its members' packets, which arrive one fragment
// and a little scheduling late, are in before their part is handed out.
constexpr std::int64_t k_mix_lag_frames = 48000 * 60 / 1000;

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextFree {
    void operator()(pa_context* context) const {
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamFree {
    void operator()(pa_stream* stream) const {
        if (pa_stream_get_state(stream) == PA_STREAM_READY || pa_stream_get_state(stream) == PA_STREAM_CREATING) {
            pa_stream_disconnect(stream);
        }
        pa_stream_unref(stream);
    }
};
// Cancelling keeps a late reply from calling back into a frame that has gone.
struct OperationFree {
    void operator()(pa_operation* operation) const {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
    }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationFree>;
using StreamPtr = std::unique_ptr<pa_stream, StreamFree>;

ErrorReport pulse_error(int code) {
    return ErrorReport::from_code(pa_strerror(code), static_cast<std::uint32_t>(code));
}

struct SinkInput {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::optional<std::uint32_t> pid;
};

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

SinkInput sink_input_of(const pa_sink_input_info& info) {
    return SinkInput{info.index, info.sink, process_id_of(info.proplist)};
}

// The answer of one blocking query, filled in by its callback.
template <class Answer>
struct Pending {
    Answer answer{};
    bool done = false;
    bool found = false;
};

class RecordStream;

class SinkInputObserver {
public:
    virtual void sink_input_changed(std::uint32_t index) = 0;

protected:
    ~SinkInputObserver() = default;
};

// One connection to the server on the backend's main loop. Streams keep it (and so the loop) alive.
class Connection {
public:
    Connection(std::shared_ptr<pa_mainloop> loop, std::function<Duration()> clock)
        : loop_(std::move(loop)), clock_(std::move(clock)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result<void> connect(const std::string& server) {
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Galvony");
        context_.reset(pa_context_new_with_proplist(pa_mainloop_get_api(loop_.get()), "Galvony", properties));
        pa_proplist_free(properties);
        if (!context_) {
            return ErrorReport("cannot create a sound server connection");
        }
        // Never start a server of our own: no server simply means no sound.
        if (pa_context_connect(context_.get(), server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            return pulse_error(pa_context_errno(context_.get())).context("cannot connect to the sound server");
        }
        const bool settled = run_until(
            [&] {
                const auto state = pa_context_get_state(context_.get());
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            },
            k_server_timeout);
        if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
            ErrorReport error = settled ? pulse_error(pa_context_errno(context_.get()))
                                        : ErrorReport("timed out waiting for the sound server");
            return std::move(error).context("cannot connect to the sound server");
        }
        pa_context_set_subscribe_callback(context_.get(), &Connection::on_event, this);
        if (pa_operation* subscribe = pa_context_subscribe(
                context_.get(),
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT),
                nullptr, nullptr)) {
            pa_operation_unref(subscribe);
        }
        return {};
    }

    pa_context* context() const { return context_.get(); }
    Duration now() const { return clock_(); }
    bool failed() const { return !context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY; }
    ErrorReport error() const {
        if (!context_) {
            return ErrorReport("no sound server connection");
        }
        return pulse_error(pa_context_errno(context_.get()));
    }
    // Grows with every change of the server's defaults.
    std::uint64_t server_generation() const { return server_generation_; }

    void observe(SinkInputObserver* observer) { observers_.insert(observer); }
    void forget(SinkInputObserver* observer) { observers_.erase(observer); }

    // Runs the main loop until `done` holds, the connection fails, or the time is up; false on time-out.
    template <class Done>
    bool run_until(Done done, Duration timeout) {
        const auto deadline = SteadyClock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0) {
                return false;
            }
            iterate(left);
        }
        return true;
    }

    void iterate(std::chrono::microseconds timeout) {
        if (pa_mainloop_prepare(loop_.get(), static_cast<int>(timeout.count())) < 0) {
            return;
        }
        pa_mainloop_poll(loop_.get());
        pa_mainloop_dispatch(loop_.get());
    }

    // Blocking queries. Each runs the main loop until its answer is in.
    template <class Answer, class Start>
    Result<Answer> query(Start start) {
        Pending<Answer> pending;
        OperationPtr operation(start(&pending));
        if (!operation) {
            return error();
        }
        const bool answered = run_until([&] { return pending.done || failed(); }, k_server_timeout);
        if (failed()) {
            return error();
        }
        if (!answered) {
            return ErrorReport("timed out waiting for the sound server");
        }
        if (!pending.found) {
            return ErrorReport("no such device");
        }
        return std::move(pending.answer);
    }

    struct Defaults {
        std::string sink;
        std::string source;
    };
    Result<Defaults> defaults() {
        return query<Defaults>([&](auto* pending) {
            return pa_context_get_server_info(
                context_.get(),
                [](pa_context*, const pa_server_info* info, void* data) {
                    auto* p = static_cast<Pending<Defaults>*>(data);
                    if (info) {
                        p->answer.sink = info->default_sink_name ? info->default_sink_name : "";
                        p->answer.source = info->default_source_name ? info->default_source_name : "";
                        p->found = true;
                    }
                    p->done = true;
                },
                pending);
        });
    }

    struct Sink {
        std::uint32_t index = PA_INVALID_INDEX;
        std::string name;
        std::string monitor;
    };
    static void take_sink(pa_context*, const pa_sink_info* info, int eol, void* data);
    Result<Sink> sink_by_name(const std::string& name) {
        return query<Sink>([&](auto* pending) {
            return pa_context_get_sink_info_by_name(context_.get(), name.c_str(), &Connection::take_sink, pending);
        });
    }
    Result<Sink> sink_by_index(std::uint32_t index) {
        return query<Sink>([&](auto* pending) {
            return pa_context_get_sink_info_by_index(context_.get(), index, &Connection::take_sink, pending);
        });
    }

    struct Source {
        std::string name;
        bool monitor = false;
    };
    Result<Source> source_by_name(const std::string& name) {
        return query<Source>([&](auto* pending) {
            return pa_context_get_source_info_by_name(
                context_.get(), name.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* p = static_cast<Pending<Source>*>(data);
                    if (eol) {
                        p->done = true;
                    } else if (info) {
                        p->answer = Source{info->name, info->monitor_of_sink != PA_INVALID_INDEX};
                        p->found = true;
                    }
                },
                pending);
        });
    }

    Result<std::vector<SinkInput>> sink_inputs() {
        return query<std::vector<SinkInput>>([&](auto* pending) {
            pending->found = true;
            return pa_context_get_sink_input_info_list(
                context_.get(),
                [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                    auto* p = static_cast<Pending<std::vector<SinkInput>>*>(data);
                    if (eol) {
                        p->done = true;
                    } else if (info) {
                        p->answer.push_back(sink_input_of(*info));
                    }
                },
                pending);
        });
    }

    Result<SinkInput> sink_input(std::uint32_t index) {
        return query<SinkInput>([&](auto* pending) {
            return pa_context_get_sink_input_info(
                context_.get(), index,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                    auto* p = static_cast<Pending<SinkInput>*>(data);
                    if (eol) {
                        p->done = true;
                    } else if (info) {
                        p->answer = sink_input_of(*info);
                        p->found = true;
                    }
                },
                pending);
        });
    }

    // A record stream on `device`; with `sink_input`, only that input's sound (the device is then the
    // monitor of its sink). Waits until the stream runs.
    Result<std::unique_ptr<RecordStream>> record(const std::string& name, const std::string& device,
                                                 std::optional<std::uint32_t> sink_input, bool monitor);

private:
    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<Connection*>(data);
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
            case PA_SUBSCRIPTION_EVENT_SERVER:
                ++self->server_generation_;
                break;
            case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
                for (auto* observer : self->observers_) {
                    observer->sink_input_changed(index);
                }
                break;
            default:
                break;
        }
    }

    std::shared_ptr<pa_mainloop> loop_;
    std::function<Duration()> clock_;
    std::unique_ptr<pa_context, ContextFree> context_;
    std::uint64_t server_generation_ = 0;
    std::set<SinkInputObserver*> observers_;
};

void Connection::take_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* p = static_cast<Pending<Sink>*>(data);
    if (eol) {
        p->done = true;
    } else if (info) {
        p->answer = Sink{info->index, info->name, info->monitor_source_name ? info->monitor_source_name : ""};
        p->found = true;
    }
}

// A record stream that notes when its bytes arrive. The server's own latency figure is no use for
// stamping: for a monitor it counts the whole rewind window of the output, hundreds of milliseconds
// that the sound never waited. A byte's time is the clock at its arrival less what came after it in
// the same delivery.
class RecordStream {
public:
    RecordStream(Connection& connection, StreamPtr stream);
    ~RecordStream() { pa_stream_set_read_callback(stream_.get(), nullptr, nullptr); }
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    pa_stream* get() const { return stream_.get(); }
    // Hands every waiting fragment to `take`; an error when the stream has failed.
    Result<void> drain(const std::function<void(const SoundPacket&)>& take);

private:
    struct Arrival {
        std::uint64_t end = 0;  // bytes received up to and including this delivery
        Duration time{};
    };
    static void on_read(pa_stream* stream, std::size_t readable, void* self);
    std::optional<Duration> time_of(std::uint64_t byte);

    Connection& connection_;
    StreamPtr stream_;
    std::deque<Arrival> arrivals_;
    std::uint64_t received_ = 0;
    std::uint64_t consumed_ = 0;
};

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

// One device: the default output's monitor or the default microphone. A change of the default counts
// as losing the device, so the next reopen follows the user's choice.
class DeviceStream final : public SoundStream {
public:
    enum class Role { Output, Microphone };

    DeviceStream(std::shared_ptr<Connection> connection, std::unique_ptr<RecordStream> stream, Role role,
                 std::string device)
        : connection_(std::move(connection)),
          stream_(std::move(stream)),
          role_(role),
          device_(std::move(device)),
          generation_(connection_->server_generation()) {}

    Result<void> read(const std::function<void(const SoundPacket&)>& take) override {
        if (auto changed = check_default(); !changed) {
            return changed;
        }
        return stream_->drain(take);
    }

private:
    Result<void> check_default() {
        if (connection_->server_generation() == generation_ || connection_->failed()) {
            return {};
        }
        generation_ = connection_->server_generation();
        auto defaults = connection_->defaults();
        if (!defaults) {
            return defaults.error();
        }
        const std::string& now = role_ == Role::Output ? defaults->sink : defaults->source;
        if (now != device_) {
            return ErrorReport(role_ == Role::Output ? "the default output changed" : "the default microphone changed");
        }
        return {};
    }

    std::shared_ptr<Connection> connection_;
    std::unique_ptr<RecordStream> stream_;
    Role role_;
    std::string device_;  // the default sink or source it was opened on
    std::uint64_t generation_;
};

// The sound of several applications' streams, mixed: each sink input that belongs (or, excluding, does
// not belong) to a process tree gets a record stream of its own, and streams follow inputs as they come
// and go.
class ProcessMixStream final : public SoundStream, private SinkInputObserver {
public:
    enum class Mode { Include, Exclude };

    ProcessMixStream(std::shared_ptr<Connection> connection, Mode mode, std::uint32_t root, std::string sink)
        : connection_(std::move(connection)),
          mode_(mode),
          root_(root),
          sink_(std::move(sink)),
          generation_(connection_->server_generation()),
          mix_(start_position()) {
        connection_->observe(this);
    }
    ~ProcessMixStream() override { connection_->forget(this); }
    ProcessMixStream(const ProcessMixStream&) = delete;
    ProcessMixStream& operator=(const ProcessMixStream&) = delete;

    // The inputs there are now; any failure here means the mix cannot be set up.
    Result<void> start() {
        if (mode_ == Mode::Exclude) {
            auto sink = connection_->sink_by_name(sink_);
            if (!sink) {
                return sink.error();
            }
            sink_index_ = sink->index;
        }
        auto inputs = connection_->sink_inputs();
        if (!inputs) {
            return inputs.error();
        }
        tree_ = current_tree();
        for (const auto& input : *inputs) {
            if (auto added = follow(input); !added) {
                return added;
            }
        }
        return {};
    }

    Result<void> read(const std::function<void(const SoundPacket&)>& take) override {
        if (connection_->failed()) {
            return connection_->error();
        }
        if (mode_ == Mode::Exclude && connection_->server_generation() != generation_) {
            generation_ = connection_->server_generation();
            auto defaults = connection_->defaults();
            if (!defaults) {
                return defaults.error();
            }
            if (defaults->sink != sink_) {
                return ErrorReport("the default output changed");
            }
        }
        if (!changed_.empty()) {
            tree_ = current_tree();
            auto changed = std::move(changed_);
            changed_.clear();
            for (std::uint32_t index : changed) {
                refresh(index);
            }
        }
        for (auto it = members_.begin(); it != members_.end();) {
            auto& member = it->second;
            auto drained = member.stream->drain([&](const SoundPacket& packet) {
                const auto at = member.placement.place(packet.time, packet.frames);
                if (at && !packet.pcm.empty()) {
                    mix_.add(*at, packet.pcm);
                }
            });
            if (!drained) {
                if (connection_->failed()) {
                    return connection_->error();
                }
                // The input ended or moved; a move comes back as an event.
                it = members_.erase(it);
                continue;
            }
            ++it;
        }
        const std::int64_t horizon = clock_position(connection_->now()) - k_mix_lag_frames;
        if (horizon > static_cast<std::int64_t>(mix_.start())) {
            const auto taken = mix_.take(static_cast<std::uint64_t>(horizon));
            SoundPacket packet;
            packet.frames = taken.frames;
            packet.pcm = taken.pcm;
            packet.time = position_to_time(taken.start);
            take(packet);
        }
        return {};
    }

private:
    struct Member {
        std::unique_ptr<RecordStream> stream;
        std::uint32_t sink = PA_INVALID_INDEX;
        MemberPlacement placement;
    };

    std::uint64_t start_position() const {
        const std::int64_t position = clock_position(connection_->now()) - k_mix_lag_frames;
        return position > 0 ? static_cast<std::uint64_t>(position) : 0;
    }

    void sink_input_changed(std::uint32_t index) override { changed_.insert(index); }

    std::vector<std::uint32_t> current_tree() const { return process_tree(process_snapshot(), root_); }

    bool wanted(const SinkInput& input) const {
        const bool in_tree = input.pid && std::find(tree_.begin(), tree_.end(), *input.pid) != tree_.end();
        if (mode_ == Mode::Include) {
            return in_tree;
        }
        return !in_tree && input.sink == sink_index_;
    }

    Result<void> follow(const SinkInput& input) {
        auto existing = members_.find(input.index);
        if (!wanted(input)) {
            if (existing != members_.end()) {
                members_.erase(existing);
            }
            return {};
        }
        if (existing != members_.end() && existing->second.sink == input.sink) {
            return {};
        }
        auto sink = connection_->sink_by_index(input.sink);
        if (!sink) {
            return sink.error();
        }
        auto stream = connection_->record("Galvony", sink->monitor, input.index, true);
        if (!stream) {
            return stream.error();
        }
        members_[input.index] = Member{std::move(*stream), input.sink, {}};
        return {};
    }

    void refresh(std::uint32_t index) {
        auto input = connection_->sink_input(index);
        if (!input) {
            members_.erase(index);
            return;
        }
        // An input that cannot be followed now is left out until it changes again.
        (void)follow(*input);
    }

    std::shared_ptr<Connection> connection_;
    Mode mode_;
    std::uint32_t root_;
    std::string sink_;  // Exclude: the default sink whose other inputs are mixed
    std::uint32_t sink_index_ = PA_INVALID_INDEX;
    std::uint64_t generation_;
    std::vector<std::uint32_t> tree_;
    std::set<std::uint32_t> changed_;
    std::map<std::uint32_t, Member> members_;
    StreamMix mix_;
};

class PulseBackend final : public SoundBackend {
public:
    PulseBackend(std::function<Duration()> clock, std::string server)
        : loop_(pa_mainloop_new(), MainloopFree{}), clock_(std::move(clock)), server_(std::move(server)) {}

    // A connection that failed (the server went away) is replaced on the next open.
    Result<std::shared_ptr<Connection>> connection() {
        if (connection_ && !connection_->failed()) {
            return connection_;
        }
        connection_.reset();
        if (!loop_) {
            return ErrorReport("cannot create the sound main loop");
        }
        auto fresh = std::make_shared<Connection>(loop_, clock_);
        if (auto connected = fresh->connect(server_); !connected) {
            return connected.error();
        }
        connection_ = fresh;
        return connection_;
    }

    Result<std::unique_ptr<SoundStream>> open_output() override {
        auto connection = this->connection();
        if (!connection) {
            return connection.error();
        }
        auto& c = **connection;
        auto defaults = c.defaults();
        if (!defaults) {
            return defaults.error();
        }
        auto sink = c.sink_by_name(defaults->sink);
        if (!sink) {
            return std::move(sink.error()).context("no default output");
        }
        auto stream = c.record("Galvony system sound", sink->monitor, std::nullopt, true);
        if (!stream) {
            return stream.error();
        }
        return std::unique_ptr<SoundStream>(std::make_unique<DeviceStream>(*connection, std::move(*stream),
                                                                           DeviceStream::Role::Output, defaults->sink));
    }

    Result<std::unique_ptr<SoundStream>> open_output_excluding(std::uint32_t root) override {
        auto connection = this->connection();
        if (!connection) {
            return connection.error();
        }
        auto defaults = (*connection)->defaults();
        if (!defaults) {
            return defaults.error();
        }
        return open_mix(*connection, ProcessMixStream::Mode::Exclude, root, defaults->sink);
    }

    Result<std::unique_ptr<SoundStream>> open_process_tree(std::uint32_t root) override {
        auto connection = this->connection();
        if (!connection) {
            return connection.error();
        }
        return open_mix(*connection, ProcessMixStream::Mode::Include, root, {});
    }

    Result<std::unique_ptr<SoundStream>> open_microphone() override {
        auto connection = this->connection();
        if (!connection) {
            return connection.error();
        }
        auto& c = **connection;
        auto defaults = c.defaults();
        if (!defaults) {
            return defaults.error();
        }
        auto source = c.source_by_name(defaults->source);
        if (!source && c.failed()) {
            return source.error();
        }
        if (!source || source->monitor) {
            return ErrorReport("no microphone");
        }
        auto stream = c.record("Galvony microphone", source->name, std::nullopt, false);
        if (!stream) {
            return stream.error();
        }
        return std::unique_ptr<SoundStream>(std::make_unique<DeviceStream>(
            *connection, std::move(*stream), DeviceStream::Role::Microphone, defaults->source));
    }

    void wait(Duration timeout) override {
        const auto deadline = SteadyClock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0) {
                return;
            }
            if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0) {
                return;
            }
            pa_mainloop_poll(loop_.get());
            pa_mainloop_dispatch(loop_.get());
        }
    }

private:
    Result<std::unique_ptr<SoundStream>> open_mix(const std::shared_ptr<Connection>& connection,
                                                  ProcessMixStream::Mode mode, std::uint32_t root, std::string sink) {
        auto mix = std::make_unique<ProcessMixStream>(connection, mode, root, std::move(sink));
        if (auto started = mix->start(); !started) {
            return std::move(started.error()).context("process audio did not start");
        }
        return std::unique_ptr<SoundStream>(std::move(mix));
    }

    std::shared_ptr<pa_mainloop> loop_;
    std::function<Duration()> clock_;
    std::string server_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace

Result<std::unique_ptr<SoundBackend>> pulse_backend_connect(std::function<Duration()> clock,
                                                            const std::string& server) {
    auto backend = std::make_unique<PulseBackend>(std::move(clock), server);
    if (auto connection = backend->connection(); !connection) {
        return connection.error();
    }
    return std::unique_ptr<SoundBackend>(std::move(backend));
}

}  // namespace galvony::core
